/*
 * Walks an exception's causes, whether chained through ChainedError or std::throw_with_nested, and
 * builds a readable type name and a log text on that walk. AnyInChain is the one walk, and
 * FullText feeds it a visitor that never stops it.
 */
#include "Support/Error.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Support {

std::exception_ptr InnerOf(const std::exception& e) {
    if (auto* c = dynamic_cast<const ChainedError*>(&e)) return c->Inner();
    if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) return n->nested_ptr();
    return nullptr;
}

bool AnyInChain(const std::exception& e, const std::function<bool(const std::exception&)>& visit) {
    const std::exception* current = &e;
    std::exception_ptr holder;  // keeps the current inner exception alive
    // At most 64 levels are visited, so a chain that loops back on itself still ends, returning
    // false.
    for (int depth = 0; current && depth < 64; ++depth) {
        if (visit(*current)) return true;
        auto inner = InnerOf(*current);
        if (!inner) return false;
        holder = inner;
        current = nullptr;
        try {
            std::rethrow_exception(holder);
        } catch (const std::exception& next) {
            current = &next;
            // `next` refers to the object owned by holder, which stays alive.
        } catch (...) {
            // A cause that is not a std::exception cannot be handed to visit, so the walk ends
            // here.
            return false;
        }
    }
    return false;
}

std::string TypeName(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // When demangling fails, the raw name from typeid is returned instead.
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string FullText(const std::exception& e) {
    std::string text;
    bool first = true;
    AnyInChain(e, [&](const std::exception& x) {
        if (!first) text += "\n ---> ";
        first = false;
        text += TypeName(x) + ": " + x.what();
        return false;
    });
    return text;
}

}  // namespace Support
