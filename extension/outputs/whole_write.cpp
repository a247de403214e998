/*
 * Writes a whole buffer to a descriptor by alternating write() and poll(), checking the cancel
 * flag before each attempt.
 */
#include "extension/outputs/whole_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::outputs {

int writeWhole(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& cancel,
               int pollMillis) {
  std::size_t done = 0;
  while (done < size) {
    if (cancel) return ECANCELED;
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, pollMillis) < 0 && errno != EINTR) return errno;
    // An error flag alone ends the write; with POLLOUT also set, the next write() decides. After a
    // timeout revents is 0 and the loop continues.
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & POLLOUT) == 0) return EPIPE;
  }
  return 0;
}

}  // namespace orvane::outputs
