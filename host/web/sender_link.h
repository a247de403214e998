#pragma once
// The address that the Setup page's second QR code carries: https://ADDRESS:PORT/#TOKEN. The
// token is in the fragment, which the browser keeps to itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvane::web {

std::string makeSenderLink(const std::string& address, std::uint16_t port, std::span<const std::uint8_t> pairingKey);
// The same from the token (pageToken of the pairing key), for holders of the token alone.
std::string senderLinkWithToken(const std::string& address, std::uint16_t port, const std::string& token);

// The link for this computer: the default route's IPv4 address; nothing without one.
std::optional<std::string> senderLink(std::uint16_t port, std::span<const std::uint8_t> pairingKey);

} // namespace orvane::web
