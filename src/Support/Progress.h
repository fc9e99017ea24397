#pragma once
#include <functional>
#include <string>
#include <vector>

namespace Support {
// A line reporter: one call is one progress line. Called from any thread.
using ProgressSink = std::function<void(const std::string&)>;

// One line to sink, when there is a sink.
inline void Report(const ProgressSink& sink, const std::string& line) {
    if (sink) sink(line);
}

// A block of several lines reported as one report (machine output keeps it
// as one record), such as the closing summary of an install. Line feeds are
// escaped in every other report; while a block is being reported on this
// thread, a sink that receives exactly its text may show Lines() as lines of
// their own, each escaped on its own.
class ProgressBlock {
public:
    explicit ProgressBlock(std::vector<std::string> lines) : lines_(std::move(lines)) {
        for (size_t i = 0; i < lines_.size(); ++i) text_ += (i ? "\n" : "") + lines_[i];
    }
    const std::string& Text() const { return text_; }
    const std::vector<std::string>& Lines() const { return lines_; }

    void Report(const ProgressSink& sink) const {
        if (!sink) return;
        struct Current {
            const ProgressBlock* previous;
            explicit Current(const ProgressBlock* block) : previous(Slot()) { Slot() = block; }
            ~Current() { Slot() = previous; }
        } current(this);
        sink(text_);
    }

    // The lines of the block now being reported on this thread when text is
    // its text; null for every other report.
    static const std::vector<std::string>* LinesOf(const std::string& text) {
        const ProgressBlock* block = Slot();
        return block && block->text_ == text ? &block->lines_ : nullptr;
    }

private:
    static const ProgressBlock*& Slot() {
        thread_local const ProgressBlock* current = nullptr;
        return current;
    }
    std::vector<std::string> lines_;
    std::string text_;
};
}  // namespace Support
