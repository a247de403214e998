#pragma once
// The one thread that drives every socket of the process ("pellix.net"): the tablet's TLS
// connections, the sender page's HTTPS and WebSocket sessions, both ports' acceptors and the
// clients of orvane-send. It lives as long as the process: sockets may be released from any
// thread at any time, and must never outlive their context.
//
// Boost.Asio; standalone Asio (SerialQueue) cannot share a translation unit with it, so only the
// network code's own sources include this header.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace orvane::net {

class NetworkThread {
public:
    static boost::asio::io_context& context();

    // Runs `work` on the network thread, after everything posted before it.
    template <typename Work>
    static void post(Work&& work) {
        boost::asio::post(context(), std::forward<Work>(work));
    }

    // Runs `work` at once when called on the network thread, else posts it.
    template <typename Work>
    static void dispatch(Work&& work) {
        if (isCurrent()) {
            std::forward<Work>(work)();
        } else {
            post(std::forward<Work>(work));
        }
    }

    [[nodiscard]] static bool isCurrent();
};

// OpenSSL's own clean-up at exit would free its locks while the network thread, which lives as
// long as the process, may still be inside OpenSSL. It must be the first OpenSSL initialisation
// of the process to count, so every owner of a TLS context takes it as its first base, before
// any context is made.
struct OpenSslWithoutExitCleanup {
    OpenSslWithoutExitCleanup();
};

} // namespace orvane::net
