#include "host/web/sender_link.h"

#include "host/web/lan_addresses.h"
#include "host/web/page_token.h"

namespace orvane::web {

std::string senderLinkWithToken(const std::string& address, std::uint16_t port, const std::string& token) {
    return "https://" + address + ":" + std::to_string(port) + "/#" + token;
}

std::string makeSenderLink(const std::string& address, std::uint16_t port, std::span<const std::uint8_t> pairingKey) {
    return senderLinkWithToken(address, port, pageToken(pairingKey));
}

std::optional<std::string> senderLink(std::uint16_t port, std::span<const std::uint8_t> pairingKey) {
    const auto address = defaultRouteAddress();
    if (!address) {
        return std::nullopt;
    }
    return makeSenderLink(*address, port, pairingKey);
}

} // namespace orvane::web
