#pragma once
// What a peer must match to connect: the port, TLS 1.2 with the one PSK suite, the identity and
// the 32 raw key bytes (never the hexadecimal text of the link).

#include "host/wire/wire.h"
#include "platform/net/connection.h"
#include "platform/net/tls_psk.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::pairing {

inline constexpr std::uint16_t listenerPort = Wire::port;

// Shared with the iPad app; sent as these 5 bytes, no terminator.
inline constexpr std::string_view pskIdentity = "pelix";

net::TlsPskParameters makeListenerParameters(std::span<const std::uint8_t> key);

// The listener of the receiver: makeListenerParameters(key) on every interface at `port`.
net::ListenerResult makeListener(const std::vector<std::uint8_t>& key, std::uint16_t port);

} // namespace orvane::pairing
