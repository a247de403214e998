#pragma once
// The addresses by which phones on the LAN reach this computer.

#include <optional>
#include <string>
#include <vector>

namespace orvane::web {

// Every IPv4 and global or unique-local IPv6 address of the interfaces that are up, loopback
// and link-local left out, sorted, without duplicates. IPv6 privacy addresses are left out too:
// they serve outgoing connections only and are replaced every day or so, and a certificate that
// named them would be made anew, and warned about by the browser, each time.
std::vector<std::string> lanAddresses();

// The IPv6 addresses that /proc/net/if_inet6 marks temporary (privacy addresses), as text.
// `table` is that file's text; given for tests.
std::vector<std::string> temporaryAddresses(const std::string& table);

// What of the network the sender page follows: the names its certificate carries and the
// address its link carries.
struct NetworkAddresses {
    std::vector<std::string> lan;
    std::optional<std::string> defaultRoute;
    bool operator==(const NetworkAddresses&) const = default;
};

NetworkAddresses networkAddresses();

// The IPv4 address of the interface that the default route leaves by (the lowest metric when
// there are several): the address a phone on the same network reaches. Nothing without a
// default route or without an IPv4 address on its interface. `routeTable` is the text of
// /proc/net/route; given for tests.
std::optional<std::string> defaultRouteAddress();
std::optional<std::string> defaultRouteInterface(const std::string& routeTable);

} // namespace orvane::web
