// orvane_flood: keeps N idle TCP connections open to a port, from a spread of loopback source
// addresses, the way a careless or hostile neighbour on the network would. A connection the
// server closes is opened again at once, so the server never gets the flood off its back by
// closing it. The connections never send a byte.
//
//   orvane_flood --port P --connections N --status FILE [--sources K] [--seconds S]
//                [--ipv6 PREFIX --ipv6-connections M] [--rate R]
//
// IPv4 connections come from K addresses, 127.0.0.2 onwards, to 127.0.0.1. With --ipv6, M more
// come from one IPv6 /64 (PREFIX, e.g. fd00:77::, which must be routed to this host as local:
// `ip -6 route add local fd00:77::/64 dev lo`), each from an address of its own, to ::1: one
// host that owns a whole /64. --rate caps the connects a second (0: as fast as they are closed).
//
// Every second, and when it ends (SIGTERM, SIGINT or after S seconds), FILE is rewritten with
// one line: "open=O opened=T closed=C failed=F held4=A held6=B" (connections open now, connects
// that completed in all, connections the server closed, connects that failed; connections open
// for a second or more now, from IPv4 and from the /64).

#include "tests/resilience/tool_arguments.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "orvane_flood: " << message << "\n"
              << "usage: orvane_flood --port P --connections N --status FILE [--sources K] [--seconds S]\n"
              << "                    [--ipv6 PREFIX --ipv6-connections M] [--rate R]\n";
    std::exit(2);
}

long number(std::string_view option, std::string_view text, long low, long high) {
    const auto value = orvane::test::numberWithin(text, low, high);
    if (!value) {
        usage(orvane::test::numberExpected(option, low, high));
    }
    return *value;
}

struct Slot {
    int fd = -1;
    bool connected = false;
    bool ipv6 = false;
    std::chrono::steady_clock::time_point since{};
    // A connect that failed is tried again later rather than in a tight loop.
    std::chrono::steady_clock::time_point retryAt{};
};

struct Counts {
    long opened = 0;
    long closed = 0;
    long failed = 0;
};

class Flood {
public:
    Flood(std::uint16_t port, long sources, const in6_addr& prefix)
        : port_(port),
          sources_(static_cast<std::uint32_t>(sources)),
          prefix_(prefix) {}

    void open(Slot& slot, std::size_t index) {
        slot.connected = false;
        slot.fd = ::socket(slot.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) {
            fail(slot);
            return;
        }
        bool ok = false;
        if (slot.ipv6) {
            // Every connection from an address of its own in the /64, none of them configured:
            // the prefix is routed here as local, and FREEBIND lets a socket take any of them.
            const int on = 1;
            ::setsockopt(slot.fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_addr = prefix_;
            const std::uint64_t host = ++nextHost_;
            for (int b = 0; b < 8; ++b) {
                local.sin6_addr.s6_addr[15 - b] = static_cast<std::uint8_t>(host >> (8 * b));
            }
            sockaddr_in6 remote{};
            remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(port_);
            remote.sin6_addr = in6addr_loopback;
            ok = ::bind(slot.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 ||
                  errno == EINPROGRESS);
        } else {
            // 127.0.0.2, 127.0.0.3, ...: many neighbours rather than one, so that a cap per
            // address alone cannot hold the flood off. 127.0.0.1 is left to the tablet.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(index % sources_));
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_port = htons(port_);
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ::bind(slot.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                 (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 ||
                  errno == EINPROGRESS);
        }
        if (!ok) {
            fail(slot);
        }
    }

    void fail(Slot& slot) {
        close(slot);
        ++counts.failed;
        slot.retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }

    static void close(Slot& slot) {
        if (slot.fd >= 0) {
            ::close(slot.fd);
        }
        slot.fd = -1;
        slot.connected = false;
    }

    Counts counts;

private:
    std::uint16_t port_;
    std::uint32_t sources_;
    in6_addr prefix_;
    std::uint64_t nextHost_ = 0x1000;
};

void writeStatus(const std::string& path, const std::vector<Slot>& slots, const Counts& counts) {
    const auto now = std::chrono::steady_clock::now();
    long open = 0;
    long held[2] = {0, 0};
    for (const auto& slot : slots) {
        open += slot.connected ? 1 : 0;
        if (slot.connected && now - slot.since >= std::chrono::seconds(1)) {
            ++held[slot.ipv6 ? 1 : 0];
        }
    }
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << "open=" << open << " opened=" << counts.opened << " closed=" << counts.closed
             << " failed=" << counts.failed << " held4=" << held[0] << " held6=" << held[1] << "\n";
    }
    std::rename(temporary.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    long port = 0;
    long connections = 0;
    long sources = 16;
    long seconds = 0;
    long ipv6Connections = 0;
    long rate = 0;
    in6_addr prefix{};
    std::string status;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            usage(std::string(option) + " needs a value");
        }
        const std::string_view value = argv[++i];
        if (option == "--port")
            port = number(option, value, 1, 65535);
        else if (option == "--connections")
            connections = number(option, value, 1, 100000);
        else if (option == "--sources")
            sources = number(option, value, 1, 250);
        else if (option == "--seconds")
            seconds = number(option, value, 0, 86400);
        else if (option == "--status")
            status = value;
        else if (option == "--ipv6") {
            if (::inet_pton(AF_INET6, std::string(value).c_str(), &prefix) != 1)
                usage("--ipv6 takes an IPv6 prefix such as fd00:77::");
        } else if (option == "--ipv6-connections")
            ipv6Connections = number(option, value, 0, 100000);
        else if (option == "--rate")
            rate = number(option, value, 0, 1000000);
        else
            usage("unknown option " + std::string(option));
    }
    if (port == 0 || connections == 0 || status.empty()) {
        usage("--port, --connections and --status are required");
    }
    if (ipv6Connections > 0 && IN6_IS_ADDR_UNSPECIFIED(&prefix)) {
        usage("--ipv6-connections needs --ipv6");
    }

    // The flood itself needs more descriptors than the server it floods is given.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const auto wanted = static_cast<rlim_t>(connections + ipv6Connections + 64);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        limit.rlim_max = std::max(limit.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::cerr << "orvane_flood: cannot raise the descriptor limit to " << wanted << ": " << std::strerror(errno)
                      << "\n";
            return 1;
        }
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    using Clock = std::chrono::steady_clock;
    const auto end = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
    Flood flood(static_cast<std::uint16_t>(port), sources, prefix);
    std::vector<Slot> slots(static_cast<std::size_t>(connections + ipv6Connections));
    for (std::size_t i = static_cast<std::size_t>(connections); i < slots.size(); ++i) {
        slots[i].ipv6 = true;
    }
    // Connects allowed so far under --rate; refilled as time passes, at most a second's worth.
    double allowance = rate > 0 ? static_cast<double>(rate) : 0;
    auto refilled = Clock::now();
    const auto mayConnect = [&]() {
        if (rate <= 0) {
            return true;
        }
        if (allowance < 1) {
            return false;
        }
        allowance -= 1;
        return true;
    };
    auto nextStatus = Clock::now();
    std::vector<pollfd> polled;
    std::vector<std::size_t> owners;
    while (!stopRequested && Clock::now() < end) {
        const auto now = Clock::now();
        if (rate > 0) {
            allowance = std::min<double>(static_cast<double>(rate),
                                         allowance + static_cast<double>(rate) *
                                                         std::chrono::duration<double>(now - refilled).count());
            refilled = now;
        }
        if (now >= nextStatus) {
            writeStatus(status, slots, flood.counts);
            nextStatus = now + std::chrono::seconds(1);
        }
        polled.clear();
        owners.clear();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            auto& slot = slots[i];
            if (slot.fd < 0) {
                if (now >= slot.retryAt && mayConnect()) {
                    flood.open(slot, i);
                }
                if (slot.fd < 0) {
                    continue;
                }
            }
            // Connected: only the server closing it is of interest. Connecting: its completion.
            polled.push_back(pollfd{slot.fd, static_cast<short>(slot.connected ? POLLIN : POLLOUT), 0});
            owners.push_back(i);
        }
        // Under --rate, closed slots wait for allowance: wake up soon enough to spend it.
        if (::poll(polled.data(), polled.size(), rate > 0 ? 5 : 100) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("orvane_flood: poll");
            return 1;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            const auto revents = polled[k].revents;
            if (revents == 0) {
                continue;
            }
            auto& slot = slots[owners[k]];
            if (!slot.connected) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0 || (revents & (POLLERR | POLLHUP)) != 0) {
                    flood.fail(slot);
                } else {
                    slot.connected = true;
                    slot.since = Clock::now();
                    ++flood.counts.opened;
                }
                continue;
            }
            // The server never sends before a handshake, so readable means closed (or reset).
            char byte = 0;
            if (::recv(slot.fd, &byte, 1, MSG_DONTWAIT) > 0) {
                continue;
            }
            Flood::close(slot);
            ++flood.counts.closed;
            if (mayConnect()) {
                flood.open(slot, owners[k]);
            }
        }
    }
    writeStatus(status, slots, flood.counts);
    for (auto& slot : slots) {
        Flood::close(slot);
    }
    return 0;
}
