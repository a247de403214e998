#include "platform/net/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace orvane::net {

namespace {

io::UniqueFd openNetlink() {
    io::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) {
        return {};
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

bool isChange(std::uint16_t type) {
    switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return true;
    default:
        return false;
    }
}

} // namespace

AddressWatch::AddressWatch(Options options, std::function<void()> changed)
    : options_(options),
      changed_(std::move(changed)),
      netlink_(openNetlink()),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without a way to stop it, no thread is started: the watch then hears nothing.
    if (!stop_) {
        netlink_.reset();
        return;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pellix.netwatch");
        run();
    });
}

AddressWatch::~AddressWatch() {
    if (!thread_.joinable()) {
        return;
    }
    // An eventfd's counter only fails to take 1 after 2^64 - 2 of them: this wakes the thread.
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

bool AddressWatch::drain() {
    bool any = false;
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    while (true) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(netlink_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The kernel dropped notices that did not fit: some may have been changes.
            if (errno == ENOBUFS) {
                any = true;
                continue;
            }
            return any;
        }
        // Only the kernel speaks on these groups; anything else is not a notice.
        if (from.nl_pid != 0) {
            continue;
        }
        auto left = static_cast<unsigned int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            any = any || isChange(header->nlmsg_type);
        }
    }
}

void AddressWatch::run() {
    using Clock = std::chrono::steady_clock;
    // The first notice of a burst and the deadline by which it is reported.
    std::optional<Clock::time_point> first;
    Clock::time_point due;
    while (true) {
        std::array<pollfd, 2> watched{{{stop_.get(), POLLIN, 0}, {netlink_.get(), POLLIN, 0}}};
        const nfds_t count = netlink_ ? 2 : 1;
        int timeout = -1;
        if (!netlink_) {
            timeout = static_cast<int>(options_.fallback.count());
        } else if (first) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(watched.data(), count, timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            return;
        }
        if (!netlink_) {
            if (ready == 0) {
                changed_();
            }
            continue;
        }
        if ((watched[1].revents & POLLIN) != 0 && drain()) {
            const auto now = Clock::now();
            if (!first) {
                first = now;
            }
            // Each notice waits for quiet again, but a network that never settles is still
            // reported within a few periods.
            due = std::min(now + options_.settle, *first + 4 * options_.settle);
        }
        if (first && Clock::now() >= due) {
            first.reset();
            changed_();
        }
    }
}

} // namespace orvane::net
