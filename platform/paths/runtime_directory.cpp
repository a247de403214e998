#include "platform/paths/runtime_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvane::paths {
namespace {

// A folder that is ours alone: a real folder (not a link to one), owned by us, closed to others.
bool isPrivateFolder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

} // namespace

std::filesystem::path runtimeDirectory(std::string* why) {
    return runtimeDirectory("/run/user", why);
}

std::filesystem::path runtimeDirectory(const std::filesystem::path& sessionFolders, std::string* why) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    const auto uid = std::to_string(::geteuid());
    const std::filesystem::path session = sessionFolders / uid;
    if (isPrivateFolder(session)) {
        return session;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    const auto own = base / ("orvane-runtime-" + uid);
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why != nullptr) {
            *why = own.string() + ": " + std::strerror(errno);
        }
        return {};
    }
    if (!isPrivateFolder(own)) {
        // Someone else made it, or it is open to others: never put our sockets there.
        if (why != nullptr) {
            *why = own.string() + ": not a private folder of this user";
        }
        return {};
    }
    return own;
}

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> baseDirectory(const char* variable, const std::filesystem::path& fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    if (auto home = homeDirectory()) {
        return *home / fallback;
    }
    return std::nullopt;
}

bool makePrivateDirectories(const std::filesystem::path& path, std::string* why) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            if (why != nullptr) {
                *why = current.string() + ": " + std::strerror(errno);
            }
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (why != nullptr) {
            *why = path.string() + ": not a folder";
        }
        return false;
    }
    return true;
}

} // namespace orvane::paths
