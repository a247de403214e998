/*
 * Loops over write(2) until every byte is out, sleeping in poll(2) when the descriptor takes
 * nothing. Empty data returns 0 without looking at `cancel`.
 */
#include "platform/io/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::io {

int writeAll(int fd, std::span<const std::uint8_t> data, const std::atomic<bool>* cancel, int pollMillis) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (cancel != nullptr && cancel->load()) {
            return ECANCELED;
        }
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        pollfd entry{fd, POLLOUT, 0};
        // A timeout or an interrupted poll leaves revents at 0 and falls through to the next pass,
        // where `cancel` is checked again.
        if (::poll(&entry, 1, pollMillis) < 0 && errno != EINTR) {
            return errno;
        }
        // When POLLOUT is set as well, the next write is tried, and its own errno is reported
        // instead of EPIPE.
        if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (entry.revents & POLLOUT) == 0) {
            return EPIPE;
        }
    }
    return 0;
}

int writeAll(int fd, std::string_view text, const std::atomic<bool>* cancel, int pollMillis) {
    return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), cancel, pollMillis);
}

} // namespace orvane::io
