#pragma once
// Exceptions that keep the error that caused them, so that callers can walk
// the chain of causes (for example to find a network failure under a setup
// error).
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace Support {

class ChainedError : public std::runtime_error {
public:
    explicit ChainedError(const std::string& message, std::exception_ptr inner = nullptr)
        : std::runtime_error(message), inner_(std::move(inner)) {}
    const std::exception_ptr& Inner() const noexcept { return inner_; }

private:
    std::exception_ptr inner_;
};

// The direct cause of an exception: the inner error of a ChainedError or the
// nested exception of std::throw_with_nested; null when there is none.
std::exception_ptr InnerOf(const std::exception& e);

// Calls visit for the exception and each of its causes, outermost first;
// stops early when visit returns true and then returns true.
bool AnyInChain(const std::exception& e, const std::function<bool(const std::exception&)>& visit);

// The readable type name of an exception object.
std::string TypeName(const std::exception& e);

// Type, message and the chain of causes, one per line, for logs.
std::string FullText(const std::exception& e);

}  // namespace Support
