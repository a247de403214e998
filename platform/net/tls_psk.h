#pragma once
// TLS over TCP keyed by a pre-shared key: TLS 1.2 only, the one suite PSK-AES128-GCM-SHA256
// (0x00A8), no certificates, no renegotiation, no compression. A peer gets through the handshake
// only with the exact identity bytes and the exact key.

#include "platform/net/connection.h"
#include "platform/net/pending_admission.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::net {

struct TlsPskParameters {
    // The pre-shared key, raw bytes.
    std::vector<std::uint8_t> key;
    // The identity, compared byte for byte (length included) with what the client sends.
    std::string identity;
    // An accepted peer that has not finished its handshake by then fails and its socket is
    // closed, so silent or stalled peers cannot pile up open sockets.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A peer that has not sent a byte (its ClientHello) by then is given up sooner (the
    // acceptor's first deadline): an idle socket is what a flood is made of, and the tablet
    // speaks at once.
    std::chrono::milliseconds helloTimeout{2000};
    // Accepted peers still in their handshake, in all and from one source (an IPv4 address, or
    // an IPv6 /64, which one host can fill with addresses of its own), admitted fairly (see
    // PendingAdmission): a connection from a source at its cap is closed at accept, before any
    // TLS state exists, and a full table gives up the busiest source's oldest peer, never simply
    // the oldest overall, so a flood from many addresses cannot push out the tablet's attempt.
    // The total is further kept within this listener's share of `descriptorBudget` (see
    // DescriptorBudget); none: a budget of its own, for a listener alone in its process.
    std::size_t maxPendingHandshakes = 2048;
    std::size_t maxPendingPerAddress = 8;
    std::shared_ptr<DescriptorBudget> descriptorBudget{};
    // A peer that vanished (its Wi-Fi gone) is noticed through TCP keepalive while the link is
    // idle, and through the user timeout while sent data stays unacknowledged: about 15 s.
    std::chrono::seconds keepaliveIdle{6};
    std::chrono::seconds keepaliveInterval{3};
    int keepaliveProbes = 3;
    std::chrono::milliseconds userTimeout{15000};
};

// Binds a dual-stack TCP listener on every local interface (an Acceptor on the network thread).
// The returned listener reports ready once started; every admitted socket becomes a connection
// that reports ready after the server handshake. On failure (for example the port is in use) the
// result holds the error's description.
ListenerResult makeTlsListener(const TlsPskParameters& parameters, std::uint16_t port);

// A client connection to host:port; it connects and runs the client handshake when started.
// Null only when OpenSSL refuses the settings.
std::shared_ptr<Connection> makeTlsClientConnection(const std::string& host, std::uint16_t port,
                                                    const TlsPskParameters& parameters);

} // namespace orvane::net
