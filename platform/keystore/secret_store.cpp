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

// Creates every missing folder of `path` with mode 0700; existing folders are checked on the walk.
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

// Whether an opened file or folder of the store may be trusted: ours, and nobody else can write
// to it (another user could otherwise have put their own key there, or swap it later). What
// others could only read or enter is closed to them. `problem` says what was wrong.
bool trustworthy(int fd, const std::filesystem::path& path, bool folder, std::string& problem, bool& tightened) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        problem = path.string() + ": owned by another user (uid " + std::to_string(info.st_uid) + ")";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = path.string() + ": others can write to it";
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && S_ISDIR(info.st_mode) == folder) {
        if (::fchmod(fd, folder ? 0700 : 0600) != 0) {
            problem = path.string() + ": cannot close it to others: " + std::strerror(errno);
            return false;
        }
        tightened = true;
    }
    return true;
}

// Opens a folder of the store, `name` inside `parent` (or the path itself when parent is
// AT_FDCWD), never through a symbolic link, and checks it. An invalid descriptor with an empty
// `problem` means the folder does not exist.
io::UniqueFd openStoreFolder(int parent, const std::filesystem::path& name, const std::filesystem::path& shown,
                             std::string& problem) {
    io::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            problem = shown.string() + ": " +
                      (errno == ELOOP || errno == ENOTDIR ? "not a folder of its own (a link, or a file)"
                                                          : std::strerror(errno));
        }
        return fd;
    }
    bool tightened = false;
    if (!trustworthy(fd.get(), shown, true, problem, tightened)) {
        return io::UniqueFd();
    }
    return fd;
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
    // Walked one folder at a time from the store's root, so that no folder on the way can be
    // swapped for a link between the check and the use.
    const auto root = openStoreFolder(AT_FDCWD, root_, root_, lastProblem_);
    if (!root) {
        return std::nullopt;
    }
    const auto folder = openStoreFolder(root.get(), service, root_ / service, lastProblem_);
    if (!folder) {
        return std::nullopt;
    }
    io::UniqueFd fd(::openat(folder.get(), account.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!static_cast<bool>(fd)) {
        if (errno != ENOENT) {
            lastProblem_ =
                path.string() + (errno == ELOOP ? std::string(" はシンボリックリンクです")
                                                : " を開けません（" + std::string(std::strerror(errno)) + "）");
        }
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        lastProblem_ = path.string() + (S_ISDIR(info.st_mode) ? " はフォルダです" : " は普通のファイルではありません");
        return std::nullopt;
    }
    if (static_cast<std::size_t>(info.st_size) > kMaxItemSize) {
        lastProblem_ = path.string() + " は大きすぎます（" + std::to_string(info.st_size) + " バイト）";
        return std::nullopt;
    }
    // A secret of another user, or one that others can write, is none of ours; one that others
    // can read is closed to them (the bytes themselves stay as they are).
    bool tightened = false;
    if (!trustworthy(fd.get(), path, false, lastProblem_, tightened)) {
        return std::nullopt;
    }
    madePrivate_ = madePrivate_ || tightened;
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
    lastProblem_.clear();
    if (!makePrivateDirectories(root_ / service)) {
        return false;
    }
    const auto root = openStoreFolder(AT_FDCWD, root_, root_, lastProblem_);
    const auto folder = root ? openStoreFolder(root.get(), service, root_ / service, lastProblem_) : io::UniqueFd();
    if (!folder) {
        return false;
    }
    // The item appears whole or not at all: written under a private name, then published with
    // link(2), which like O_EXCL fails when the item already exists and never replaces it.
    const auto temporary = temporaryName(account);
    io::UniqueFd fd(
        ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!static_cast<bool>(fd)) {
        return false;
    }
    const bool written =
        ::fchmod(fd.get(), 0600) == 0 && io::writeAll(fd.get(), data) == 0 && ::fsync(fd.get()) == 0 && fd.close();
    const bool published = written && ::linkat(folder.get(), temporary.c_str(), folder.get(), account.c_str(), 0) == 0;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    if (published) {
        ::fsync(folder.get());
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
