#include "platform/defaults/json_file_store.h"

#include "platform/io/unique_fd.h"
#include "platform/paths/runtime_directory.h"
#include "platform/io/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvane::defaults {

namespace {

// Closes the descriptor it holds; the temporary file is removed unless it was renamed.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& folder) : pattern_((folder / ".defaults.json.tmp-XXXXXX").string()) {
        fd_.reset(::mkostemp(pattern_.data(), O_CLOEXEC));
        created_ = static_cast<bool>(fd_);
    }
    ~TempFile() {
        fd_.reset();
        if (created_ && !committed_) {
            ::unlink(pattern_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
    [[nodiscard]] const char* path() const { return pattern_.c_str(); }

    bool writeAll(const std::string& text) {
        if (io::writeAll(fd_.get(), text) != 0) {
            return false;
        }
        // The data must be on disk before the rename makes it the store, or a power loss could
        // leave the new name pointing at an empty file.
        return ::fsync(fd_.get()) == 0;
    }

    // A late write error shows up here.
    bool close() { return fd_.close(); }

    void committed() { committed_ = true; }

private:
    std::string pattern_;
    io::UniqueFd fd_;
    bool created_ = false;
    bool committed_ = false;
};

void syncFolder(const std::filesystem::path& folder) {
    const io::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

} // namespace

std::filesystem::path JsonFileStore::defaultPath() {
    const auto config = paths::baseDirectory("XDG_CONFIG_HOME", ".config");
    if (!config) {
        return {};
    }
    return *config / "orvane" / "defaults.json";
}

JsonFileStore::JsonFileStore(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        // A missing file is the normal first run; an error here (for example no permission on
        // the folder) is treated like an unreadable file so that nothing is replaced blindly.
        preserveExisting_ = static_cast<bool>(error);
        return;
    }
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        preserveExisting_ = true;
        return;
    }
    auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        document_ = std::move(parsed);
    } else {
        preserveExisting_ = true;
    }
}

std::optional<nlohmann::json> JsonFileStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = document_.find(key);
    if (it == document_.end()) {
        return std::nullopt;
    }
    return *it;
}

void JsonFileStore::setValue(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    document_[key] = std::move(value);
    writeDocument();
}

void JsonFileStore::setValues(std::vector<std::pair<std::string, nlohmann::json>> values) {
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : values) {
        document_[key] = std::move(value);
    }
    writeDocument();
}

bool JsonFileStore::writeDocument() {
    // Invalid UTF-8 in a string would make dump() throw; replacing it keeps the store writable.
    return writeFile(document_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::filesystem::path JsonFileStore::preservedPath() const {
    std::lock_guard lock(mutex_);
    return preservedPath_;
}

bool JsonFileStore::writeFile(const std::string& text) {
    const auto folder = path_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);

    TempFile temp(folder);
    if (!temp.ok() || !temp.writeAll(text) || !temp.close()) {
        return false;
    }
    if (preserveExisting_) {
        // What could not be read may still be someone's data: keep it under a new name rather
        // than overwrite it. A link leaves the original in place until the rename below.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        auto aside = path_;
        aside += ".unreadable-" + std::to_string(seconds);
        std::error_code copyError;
        if (::link(path_.c_str(), aside.c_str()) == 0 ||
            std::filesystem::copy_file(path_, aside, std::filesystem::copy_options::none, copyError)) {
            preservedPath_ = aside;
        } else if (std::filesystem::exists(path_, copyError) || copyError) {
            // Neither kept nor gone: better to leave the old file and keep the value in memory.
            return false;
        }
    }
    if (::rename(temp.path(), path_.c_str()) != 0) {
        return false;
    }
    temp.committed();
    preserveExisting_ = false;
    syncFolder(folder);
    return true;
}

} // namespace orvane::defaults
