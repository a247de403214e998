#pragma once
// A log sink that keeps the lines in memory, for the receiver's `ReceiverServices::log`. Lines
// may come from the main thread and the queue at once; the test reads them from its own.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

class MemoryLog {
public:
    // The callable to hand to the receiver. It holds the lines, not this object.
    [[nodiscard]] std::function<void(std::string_view)> sink() const {
        return [lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->all.emplace_back(line);
        };
    }

    // Lines written after this call are the ones messages() returns.
    void mark() {
        std::lock_guard lock(lines_->mutex);
        offset_ = lines_->all.size();
    }

    [[nodiscard]] std::vector<std::string> messages() const {
        std::lock_guard lock(lines_->mutex);
        return {lines_->all.begin() + static_cast<std::ptrdiff_t>(std::min(offset_, lines_->all.size())),
                lines_->all.end()};
    }

    // Every line since the start, whatever was marked.
    [[nodiscard]] std::vector<std::string> all() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->all;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::size_t offset_ = 0;
};

} // namespace orvane::test
