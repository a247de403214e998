#pragma once
// Tells when this computer's network addresses or routes change: an address comes or goes, an
// interface goes up or down, a route (the default route among them) is added or removed. The
// kernel announces these on a route netlink socket; the watch reads them on a thread of its own.
//
// A move to another network is a burst of such notices (the old address and route go, the new
// ones come, often a second apart), so `changed` is called once the notices have stopped for
// `settle`, not for each one. It says only that something changed: the caller reads what it
// needs again. Where the kernel refuses the socket, the watch calls `changed` every `fallback`
// instead, so a caller that compares what it reads still follows the network, only later.
//
// Destroying the watch stops its thread; `changed` is not called after the destructor returns.

#include "platform/io/unique_fd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace orvane::net {

class AddressWatch {
public:
    struct Options {
        std::chrono::milliseconds settle{1000};
        std::chrono::milliseconds fallback{10000};
    };

    // `changed` runs on the watch's thread.
    AddressWatch(Options options, std::function<void()> changed);
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Whether the kernel's notices are heard (else the watch polls every `fallback`).
    [[nodiscard]] bool listening() const { return static_cast<bool>(netlink_); }

private:
    void run();
    // Reads every notice waiting on the socket; true when any was an address, link or route change
    // (or the kernel dropped some, which may have been).
    bool drain();

    Options options_;
    std::function<void()> changed_;
    io::UniqueFd netlink_;
    io::UniqueFd stop_;
    std::thread thread_;
};

} // namespace orvane::net
