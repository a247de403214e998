#pragma once
// The user defaults as one JSON object in a file ($XDG_CONFIG_HOME/orvane/defaults.json). The
// document is read once; every setValue rewrites the whole file atomically (temporary file in
// the same folder, fsync, rename, fsync of the folder), so a crash or a kill during a write
// leaves either the old or the new document, never a truncated one.

#include "platform/defaults/store.h"

#include <filesystem>
#include <mutex>

namespace orvane::defaults {

class JsonFileStore final : public Store {
public:
    // $XDG_CONFIG_HOME/orvane/defaults.json, or ~/.config/orvane/defaults.json (the home from the
    // passwd entry when HOME is unset); empty without any home (never a shared folder).
    [[nodiscard]] static std::filesystem::path defaultPath();

    // Reads the file now. A missing file is an empty store. A file that cannot be read or is not
    // a JSON object also reads as empty, but is kept as it is: the first successful write moves
    // it aside to "<name>.unreadable-<unix time>" instead of destroying it.
    explicit JsonFileStore(std::filesystem::path path = defaultPath());

    [[nodiscard]] std::optional<nlohmann::json> value(const std::string& key) const override;
    // The value is kept in memory even when the file cannot be written; nothing is reported.
    void setValue(const std::string& key, nlohmann::json value) override;
    // One rewrite for all of them.
    void setValues(std::vector<std::pair<std::string, nlohmann::json>> values) override;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Where an unreadable file was moved by the last write, if any (for the log and tests).
    [[nodiscard]] std::filesystem::path preservedPath() const;

private:
    bool writeDocument();
    bool writeFile(const std::string& text);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    nlohmann::json document_ = nlohmann::json::object();
    bool preserveExisting_ = false;
    std::filesystem::path preservedPath_;
};

} // namespace orvane::defaults
