#include "platform/log/log_file.h"

#include "platform/io/unique_fd.h"
#include "platform/io/write_all.h"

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

namespace orvane {

namespace {

std::filesystem::path resolveLogFile() {
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        state = "/tmp";
    }
    return state / "orvane" / "Library" / "Logs" / "Pellix.log";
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
        out += static_cast<char>(byte);
    }
    return out;
}

namespace {

std::atomic<bool> lossReported{false};

void reportLoss(const std::filesystem::path& path, int error) {
    if (lossReported.exchange(true)) {
        return;
    }
    std::fprintf(stderr, "%s: cannot write the log file %s: %s\n", program_invocation_short_name, path.c_str(),
                 std::strerror(error));
}

io::UniqueFd openLog(const std::filesystem::path& path) {
    return io::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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
    return openLog(path);
}

} // namespace

void appendLogLine(std::string_view text) {
    const auto& path = logFileURL();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);

    std::string line = logTimeStamp(std::chrono::system_clock::now());
    line.reserve(line.size() + text.size() + 2);
    line += ' ';
    line += escapeLogText(text);
    line += '\n';

    // O_APPEND makes the kernel place each write at the end atomically, so one write per line
    // keeps lines whole across threads and processes without a lock.
    io::UniqueFd fd = openLog(path);
    if (fd) {
        fd = rotateIfFull(path, std::move(fd));
    }
    if (!fd) {
        reportLoss(path, errno);
        return;
    }
    if (const int error = io::writeAll(fd.get(), line); error != 0) {
        reportLoss(path, error);
    }
}

} // namespace orvane
