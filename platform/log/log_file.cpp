#include "platform/log/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

void appendLogLine(std::string_view text) {
    const auto& path = logFileURL();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);

    std::string line = logTimeStamp(std::chrono::system_clock::now());
    line.reserve(line.size() + text.size() + 2);
    line += ' ';
    line += text;
    line += '\n';

    // O_APPEND makes the kernel place each write at the end atomically, so one write per line
    // keeps lines whole across threads and processes without a lock.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

} // namespace orvane
