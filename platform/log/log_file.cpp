#include "platform/log/log_file.h"

#include "platform/io/unique_fd.h"
#include "platform/io/write_all.h"
#include "platform/paths/runtime_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace orvane {

namespace {

std::filesystem::path resolveLogFile() {
    const auto state = paths::baseDirectory("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
    if (!state) {
        return {};
    }
    return *state / "orvane" / "Library" / "Logs" / "Pellix.log";
}

} // namespace

const std::filesystem::path& logFileURL() {
    static const std::filesystem::path path = resolveLogFile();
    return path;
}

std::string logTimeStamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    const auto size = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, size);
}

namespace {

// The invisible format character whose three-byte UTF-8 form starts at `at`, if it is one of
// those the log escapes: U+200E/F, U+2028/9, U+202A..E, U+2066..9 and U+FEFF.
std::optional<unsigned> invisibleAt(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size()) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) {
        return std::nullopt;
    }
    const unsigned code = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    const bool invisible = code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
                           (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
    return invisible ? std::optional<unsigned>(code) : std::nullopt;
}

} // namespace

std::string escapeLogText(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            continue;
        }
        // U+0080..U+009F: terminals take some of them (CSI) like ESC sequences.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 0xF];
            ++i;
            continue;
        }
        // Characters that draw nothing but move or reorder what follows: a line or paragraph
        // separator would start a line of its own in an editor or on the Log page, and the
        // direction marks, embeddings, isolates and the byte order mark can make one entry read
        // like another.
        if (const auto invisible = invisibleAt(text, i)) {
            out += "\\u";
            out += hex[(*invisible >> 12) & 0xF];
            out += hex[(*invisible >> 8) & 0xF];
            out += hex[(*invisible >> 4) & 0xF];
            out += hex[*invisible & 0xF];
            i += 2;
            continue;
        }
        out += static_cast<char>(byte);
    }
    return out;
}

namespace {

std::atomic<bool> lossReported{false};

void reportLoss(const std::filesystem::path& path, const std::string& why) {
    if (lossReported.exchange(true)) {
        return;
    }
    if (path.empty()) {
        std::fprintf(stderr,
                     "%s: no log file: HOME is not set and this user has no home folder in the passwd database\n",
                     program_invocation_short_name);
        return;
    }
    std::fprintf(stderr, "%s: cannot write the log file %s: %s\n", program_invocation_short_name, path.c_str(),
                 why.c_str());
}

// The log is this user's alone: never through a link someone planted, never a file of another
// user, and closed to others even if an older version made it readable.
io::UniqueFd openLog(const std::filesystem::path& path, std::string& why) {
    io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
        why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        why = "not a plain file of this user";
        return io::UniqueFd();
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::fchmod(fd.get(), 0600);
    }
    return fd;
}

// The log's folders: ours, made 0700; those that are Orvane's own ("orvane" and below) are
// closed to others if an older version left them open.
bool prepareFolders(const std::filesystem::path& path, std::string& why) {
    const auto logs = path.parent_path();
    if (!paths::makePrivateDirectories(logs, &why)) {
        return false;
    }
    const auto own = logs.parent_path().parent_path();
    for (const auto& folder : {own, logs.parent_path(), logs}) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            ::chmod(folder.c_str(), 0700);
        }
    }
    return true;
}

// Moves a full log aside. Writers in other processes may find it full at the same moment: the
// lock lets one of them rename it, and the others see that the name now holds a new file.
io::UniqueFd rotateIfFull(const std::filesystem::path& path, io::UniqueFd fd) {
    struct stat open {};
    if (::fstat(fd.get(), &open) != 0 || static_cast<std::uintmax_t>(open.st_size) < kLogRotateBytes) {
        return fd;
    }
    if (::flock(fd.get(), LOCK_EX) == 0) {
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == open.st_ino && named.st_dev == open.st_dev) {
            const auto previous = path.string() + ".1";
            ::rename(path.c_str(), previous.c_str());
        }
        ::flock(fd.get(), LOCK_UN);
    }
    fd.reset();
    std::string ignored;
    return openLog(path, ignored);
}

} // namespace

void appendLogLine(std::string_view text) {
    const auto& path = logFileURL();
    std::string why;
    if (path.empty() || !prepareFolders(path, why)) {
        reportLoss(path, why);
        return;
    }

    std::string line = logTimeStamp(std::chrono::system_clock::now());
    line.reserve(line.size() + text.size() + 2);
    line += ' ';
    line += escapeLogText(text);
    line += '\n';

    // O_APPEND makes the kernel place each write at the end atomically, so one write per line
    // keeps lines whole across threads and processes without a lock.
    io::UniqueFd fd = openLog(path, why);
    if (fd) {
        fd = rotateIfFull(path, std::move(fd));
        if (!fd) {
            why = "cannot open it again after moving it aside";
        }
    }
    if (!fd) {
        reportLoss(path, why);
        return;
    }
    if (const int error = io::writeAll(fd.get(), line); error != 0) {
        reportLoss(path, std::strerror(error));
    }
}

} // namespace orvane
