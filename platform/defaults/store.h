#pragma once
// The user-defaults store: a small set of named values that survive restarts.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane::defaults {

class Store {
public:
    virtual ~Store() = default;
    [[nodiscard]] virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    // Persists before returning.
    virtual void setValue(const std::string& key, nlohmann::json value) = 0;
};

} // namespace orvane::defaults
