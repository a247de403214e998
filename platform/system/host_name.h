#pragma once
// The name under which this machine is reachable on the local network by multicast DNS,
// without the ".local" suffix.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::system {

// The host name that the Avahi daemon announces when it answers on the system bus, else the
// first label of the kernel's host name. Nothing when neither gives a name. May block for up
// to about two seconds while the bus is asked.
std::optional<std::string> localHostName();

// org.freedesktop.Avahi.Server.GetHostName on the system bus.
std::optional<std::string> avahiHostName();

// The kernel's host name up to its first dot.
std::optional<std::string> kernelHostName();

std::string firstLabel(std::string_view name);

} // namespace orvane::system
