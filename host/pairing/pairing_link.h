#pragma once
// The pairing link that the QR code carries: pellix://pair?host=NAME.local&key=HEX. Its reader,
// which must take every link made here, is parsePairingLink (host/wire/pairing_link_reader.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvane::pairing {

// `host` already ends in ".local". Nothing only when no link can be formed.
std::optional<std::string> makePairingLink(const std::string& host, std::span<const std::uint8_t> key);

} // namespace orvane::pairing
