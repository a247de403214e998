#include "host/wire/pairing_link_reader.h"

namespace orvane::pairing {

namespace {

constexpr std::string_view kPrefix = "pellix://pair?";
constexpr std::string_view kLocalSuffix = ".local";
constexpr std::size_t kKeyLength = 32;

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            if (value.size() - i < 3)
                return std::nullopt;
            const int high = hexValue(value[i + 1]);
            const int low = hexValue(value[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (allowedInQueryValue(static_cast<unsigned char>(c))) {
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The value of `name=value` at the start of `query`, and the rest after its '&'.
std::optional<std::string_view> takeItem(std::string_view& query, std::string_view name) {
    if (!query.starts_with(name) || query.substr(name.size()).empty() || query[name.size()] != '=') {
        return std::nullopt;
    }
    query.remove_prefix(name.size() + 1);
    const auto end = query.find('&');
    const auto value = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    return value;
}

// A key that was hex-encoded: 64 digits. Upper case is taken too, as a link typed by hand may
// carry it.
std::optional<std::vector<std::uint8_t>> keyFromHex(std::string_view hex) {
    if (hex.size() != 2 * kKeyLength)
        return std::nullopt;
    std::vector<std::uint8_t> key;
    key.reserve(kKeyLength);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return key;
}

PairingLinkReading refused(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

} // namespace

PairingLinkReading parsePairingLink(std::string_view text) {
    if (!text.starts_with(kPrefix)) {
        return refused("not a pairing link");
    }
    auto query = text.substr(kPrefix.size());
    const auto hostValue = takeItem(query, "host");
    const bool hadKey = hostValue && query.find('&') == std::string_view::npos;
    const auto keyValue = hadKey ? takeItem(query, "key") : std::nullopt;
    if (!hostValue || !keyValue) {
        return refused("not a pairing link");
    }
    const auto host = percentDecode(*hostValue);
    if (!host || !host->ends_with(kLocalSuffix) || host->size() == kLocalSuffix.size()) {
        return refused("the link's host is not NAME.local");
    }
    auto key = keyFromHex(*keyValue);
    if (!key) {
        return refused("the link's key is not 64 hexadecimal digits");
    }
    return {PairingLink{*host, std::move(*key)}, {}};
}

bool allowedInQueryValue(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

} // namespace orvane::pairing
