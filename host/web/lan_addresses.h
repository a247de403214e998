#pragma once
// The addresses by which phones on the LAN reach this computer.

#include <optional>
#include <string>
#include <vector>

namespace orvane::web {

// Every IPv4 and global or unique-local IPv6 address of the interfaces that are up, loopback
// and link-local left out, sorted, without duplicates.
std::vector<std::string> lanAddresses();

// The IPv4 address of the interface that the default route leaves by (the lowest metric when
// there are several): the address a phone on the same network reaches. Nothing without a
// default route or without an IPv4 address on its interface. `routeTable` is the text of
// /proc/net/route; given for tests.
std::optional<std::string> defaultRouteAddress();
std::optional<std::string> defaultRouteInterface(const std::string& routeTable);

} // namespace orvane::web
