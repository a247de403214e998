#pragma once
// Reading the pairing link back, as the tablet does after scanning the QR code:
// pellix://pair?host=NAME.local&key=HEX, the two items in this order and nothing else, values
// percent-encoded where the query syntax requires it, the key as 64 hexadecimal digits.
// host/pairing makes the link; this is its only reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pairing {

struct PairingLink {
    std::string host;              // the host's multicast DNS name, ending in ".local"
    std::vector<std::uint8_t> key; // the 32 key bytes
    bool operator==(const PairingLink&) const = default;
};

struct PairingLinkReading {
    std::optional<PairingLink> link;
    std::string problem; // why the text is no pairing link; empty when `link` is present
};

[[nodiscard]] PairingLinkReading parsePairingLink(std::string_view text);

// The characters that stand unencoded in a link's query value; the maker encodes every other
// one, and the reader refuses any other raw: '&', '=', '+', '#' or a blank would be read
// differently by some parser. One set for both sides, so they cannot drift apart.
bool allowedInQueryValue(unsigned char c);

} // namespace orvane::pairing
