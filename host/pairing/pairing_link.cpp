#include "host/pairing/pairing_link.h"

#include "host/pairing/pairing_key.h"

namespace orvane::pairing {

namespace {

// Characters that may stand unencoded in a query value; '&', '=', '+' and '#' would change how
// the query is read, so they are encoded like everything outside this set.
bool allowedInQueryValue(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(': case ')':
    case '*': case ',': case ';': case ':': case '@': case '/': case '?':
        return true;
    default:
        return false;
    }
}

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
