#pragma once
// The sender page's HTTPS and WebSocket listener. It serves the page's few files and one
// WebSocket (/ws); a page that proves the token there becomes a Sender of the receiver's decode
// path, exactly like the tablet's TLS connection.
//
// It runs Boost.Beast on the process's network thread ("pellix.net", net::NetworkThread) behind
// a net::Acceptor, as the tablet's listener does, and only posts to the receiver's queue: every
// SenderInput call and every log line happens there. Destroying the listener closes every
// connection and waits until they are closed.

#include "host/receiver/sender.h"
#include "host/web/page_certificate.h"
#include "platform/dispatch/executor.h"
#include "platform/net/pending_admission.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::web {

inline constexpr std::uint16_t kPagePort = 47824;

struct PageListenerParameters {
    // Only the token derived from it is kept.
    std::vector<std::uint8_t> pairingKey;
    // Shown by the page ("name.local" without the suffix is fine).
    std::string computerName;
    PageCertificate certificate;
    std::uint16_t port = kPagePort;
    // From the accepted socket to a proven token: TLS, the HTTP requests and the challenge.
    // Past it, the connection is closed, so silent peers cannot pile up open sockets.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A proven page that neither sends nor answers pings for this long is gone.
    std::chrono::milliseconds idleTimeout{15000};
    // Connections that have not proven the token, in all and from one source (an IPv4 address
    // or an IPv6 /64), admitted fairly as on the tablet's listener (see net::PendingAdmission):
    // one from a source at its cap is closed at accept, and a full table gives up the busiest
    // source's oldest connection, so a flood from a few addresses cannot keep the phone out.
    // The total also stays within this listener's share of `descriptorBudget` (see
    // net::DescriptorBudget); none: a budget of its own, for a listener alone in its process.
    std::size_t maxPending = 2048;
    std::size_t maxPendingPerAddress = 8;
    std::shared_ptr<net::DescriptorBudget> descriptorBudget{};
    // One whole line per call, on the receiver's queue.
    std::function<void(std::string)> log;
    // Refused connections and messages, which anyone on the network can cause as often as they
    // like, log one line per cause in this time (saying how many were left out), so that a
    // flood cannot wash the log's history away.
    std::chrono::milliseconds refusalLogInterval{1000};
};

class PageListener : public SenderSource {
public:
    // Binds [::]:port (or 0.0.0.0:port) and starts serving. Null with `error` set when the
    // port cannot be bound or the certificate is refused.
    static std::unique_ptr<PageListener> start(PageListenerParameters parameters,
                                               std::shared_ptr<dispatch::Executor> queue,
                                               std::weak_ptr<SenderInput> input, std::string& error);

    ~PageListener() override = default;
    // The bound port (the one asked for, or the kernel's choice for 0).
    [[nodiscard]] virtual std::uint16_t port() const = 0;
    // Every connection accepted after this returns is served with `certificate`; those already
    // open keep the one they began with. From any thread. False with `error` set when the
    // certificate is refused: the one before stays.
    virtual bool useCertificate(const PageCertificate& certificate, std::string& error) = 0;
};

} // namespace orvane::web
