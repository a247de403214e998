#pragma once
// Reads the messages that the log file gained since a mark, without their time stamps.

#include "platform/log/log_file.h"
#include "support/temp_env.h"

#include <string>
#include <vector>

namespace orvane::test {

class LogWatcher {
public:
    LogWatcher() { mark(); }

    void mark() { offset_ = readFile(logFileURL()).size(); }

    [[nodiscard]] std::vector<std::string> messages() const {
        const auto content = readFile(logFileURL());
        std::vector<std::string> result;
        std::size_t at = std::min(offset_, content.size());
        while (at < content.size()) {
            auto end = content.find('\n', at);
            if (end == std::string::npos) {
                end = content.size();
            }
            const auto line = content.substr(at, end - at);
            const auto space = line.find(' ');
            result.push_back(space == std::string::npos ? line : line.substr(space + 1));
            at = end + 1;
        }
        return result;
    }

private:
    std::size_t offset_ = 0;
};

} // namespace orvane::test
