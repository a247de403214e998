#pragma once
// The user-defaults store: a small set of named values that survive restarts.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::defaults {

class Store {
public:
    virtual ~Store() = default;
    [[nodiscard]] virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    // Persists before returning.
    virtual void setValue(const std::string& key, nlohmann::json value) = 0;
    // Persists several values before returning. A store that can write them in one go does, so
    // that readers never see some of them new and others old.
    virtual void setValues(std::vector<std::pair<std::string, nlohmann::json>> values) {
        for (auto& [key, value] : values) {
            setValue(key, std::move(value));
        }
    }
    // Writes now whatever the store has held back, and returns once it is written. A store that
    // persists before every setter returns holds nothing back.
    virtual void flush() {}
};

} // namespace orvane::defaults
