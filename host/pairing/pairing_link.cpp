#include "host/pairing/pairing_link.h"
#include "host/wire/pairing_link_reader.h"

#include "host/pairing/pairing_key.h"

namespace orvane::pairing {

namespace {

std::string encodeQueryValue(const std::string& value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const unsigned char c : value) {
        if (allowedInQueryValue(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> makePairingLink(const std::string& host, std::span<const std::uint8_t> key) {
    return "pellix://pair?host=" + encodeQueryValue(host) + "&key=" + encodeQueryValue(hexEncode(key));
}

} // namespace orvane::pairing
