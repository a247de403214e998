#include "platform/log/log_limiter.h"

#include <algorithm>
#include <utility>

namespace orvane {

LogLimiter::LogLimiter(std::chrono::steady_clock::duration interval, int burst, Clock now)
    : interval_(interval),
      most_(interval * std::max(burst, 1)),
      now_(std::move(now)) {}

std::optional<std::string> LogLimiter::admit(std::string_view cause, std::string line) {
    if (interval_ <= std::chrono::steady_clock::duration::zero()) {
        return line;
    }
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto found = causes_.find(cause);
    if (found == causes_.end()) {
        found = causes_.emplace(std::string(cause), Cause{most_, now, 0}).first;
    }
    auto& state = found->second;
    state.credit = std::min(most_, state.credit + std::max(now - state.last, std::chrono::steady_clock::duration::zero()));
    state.last = now;
    if (state.credit < interval_) {
        ++state.leftOut;
        return std::nullopt;
    }
    state.credit -= interval_;
    if (state.leftOut > 0) {
        line += "（同じ記録をほかに " + std::to_string(state.leftOut) + " 件省略）";
        state.leftOut = 0;
    }
    return line;
}

} // namespace orvane
