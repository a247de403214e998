#pragma once
// The number options of the test tools: a whole number within bounds, nothing else.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::test {

inline std::optional<long> numberWithin(std::string_view text, long low, long high) {
    long value = 0;
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || at != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

inline std::string numberExpected(std::string_view option, long low, long high) {
    return std::string(option) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high);
}

} // namespace orvane::test
