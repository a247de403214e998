#include "platform/keystore/secret_store.h"

#include "platform/io/unique_fd.h"
#include "platform/io/write_all.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <random>

namespace orvane::keystore {

namespace {

// Far above any secret we keep; a larger file is not one of our items.
constexpr std::size_t kMaxItemSize = 64 * 1024;

// A service or account must name exactly one file-system entry inside its parent.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Creates every missing folder of `path` with mode 0700; existing folders are left as they are.
bool makePrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string temporaryName(const std::string& account) {
    std::uint8_t bytes[8] = {};
    if (!fillRandom(bytes)) {
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(device());
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "." + account + ".tmp-";
    for (const auto byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 0x0F];
    }
    return name;
}

} // namespace

FileSecretStore::FileSecretStore(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::filesystem::path> FileSecretStore::defaultRoot() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        return std::filesystem::path(dataHome) / "orvane" / "secrets";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "orvane" / "secrets";
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> FileSecretStore::read(const std::string& service, const std::string& account) {
    if (!isPlainName(service) || !isPlainName(account)) {
        return std::nullopt;
    }
    const auto path = root_ / service / account;
    lastProblem_.clear();
    io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!static_cast<bool>(fd)) {
        if (errno != ENOENT) {
            lastProblem_ = path.string() + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        lastProblem_ = path.string() + ": " + (S_ISDIR(info.st_mode) ? "a folder" : "not a plain file");
        return std::nullopt;
    }
    if (static_cast<std::size_t>(info.st_size) > kMaxItemSize) {
        lastProblem_ = path.string() + ": " + std::to_string(info.st_size) + " bytes";
        return std::nullopt;
    }
    // A secret that others can read is closed to them; the bytes themselves stay as they are.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), 0600) == 0) {
        madePrivate_ = true;
    }
    std::vector<std::uint8_t> data(kMaxItemSize + 1);
    std::size_t used = 0;
    while (used < data.size()) {
        const auto n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxItemSize) {
        return std::nullopt;
    }
    data.resize(used);
    return data;
}

bool FileSecretStore::addIfAbsent(const std::string& service, const std::string& account,
                                  std::span<const std::uint8_t> data) {
    if (!isPlainName(service) || !isPlainName(account)) {
        return false;
    }
    const auto folder = root_ / service;
    if (!makePrivateDirectories(folder)) {
        return false;
    }
    // The item appears whole or not at all: written under a private name, then published with
    // link(2), which like O_EXCL fails when the item already exists and never replaces it.
    const auto temporary = folder / temporaryName(account);
    io::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!static_cast<bool>(fd)) {
        return false;
    }
    const bool written =
        ::fchmod(fd.get(), 0600) == 0 && io::writeAll(fd.get(), data) == 0 && ::fsync(fd.get()) == 0 && fd.close();
    const bool published = written && ::link(temporary.c_str(), (folder / account).c_str()) == 0;
    ::unlink(temporary.c_str());
    if (published) {
        io::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            ::fsync(dir.get());
        }
    }
    return published;
}

bool fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace orvane::keystore
