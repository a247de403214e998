// Apart from the tests: the kernel's own TCP header has the byte counts, and it cannot share a
// translation unit with the C library's, which Asio and others include.
#include "socket_probe.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace orvane::test {

// The sums cover all matching connections since they opened, so a caller interested in one message
// takes a reading first and compares with it.
ServerCounts serverCounts(std::uint16_t port) {
    ServerCounts counts;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // Descriptors that are not sockets fail here, among them the one the directory iterator
        // itself has open on /proc/self/fd. A listening socket passes the first call but has no
        // peer and fails the second.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        // IPv4 and IPv6 addresses keep the port in different structures, both in network byte
        // order.
        const auto localPort = local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                                           : reinterpret_cast<sockaddr_in&>(local).sin_port;
        if (ntohs(localPort) != port) {
            continue;
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        int unread = 0;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && ::ioctl(fd, SIOCINQ, &unread) == 0) {
            counts.received += info.tcpi_bytes_received;
            counts.unread += static_cast<std::uint64_t>(unread);
        }
        int noDelay = 0;
        socklen_t noDelayLength = sizeof noDelay;
        // Counted even if the byte counts could not be read.
        ++counts.sockets;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelayLength) == 0 && noDelay != 0) {
            ++counts.noDelay;
        }
    }
    return counts;
}

} // namespace orvane::test
