#include "host/web/lan_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvane::web {

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

IfAddrs interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return nullptr;
    }
    return IfAddrs(list);
}

std::optional<std::string> textOf(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            return std::string(text);
        }
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // A link-local address needs its zone, which no certificate or address bar can carry.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return std::nullopt;
        }
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

bool usable(const ifaddrs* entry) {
    return entry->ifa_addr != nullptr && (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

} // namespace

std::vector<std::string> lanAddresses() {
    std::vector<std::string> addresses;
    const auto list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (!usable(entry)) {
            continue;
        }
        if (auto text = textOf(entry->ifa_addr)) {
            if (text->starts_with("169.254.")) {
                continue;
            }
            addresses.push_back(*text);
        }
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

std::optional<std::string> defaultRouteInterface(const std::string& routeTable) {
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // the heading
    std::optional<std::string> best;
    long bestMetric = LONG_MAX;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) {
            continue;
        }
        constexpr unsigned long routeUp = 0x1;
        unsigned long flagBits = 0;
        long metricValue = 0;
        try {
            flagBits = std::stoul(flags, nullptr, 16);
            metricValue = std::stol(metric);
        } catch (...) {
            continue;
        }
        if (destination != "00000000" || mask != "00000000" || (flagBits & routeUp) == 0) {
            continue;
        }
        if (metricValue < bestMetric) {
            bestMetric = metricValue;
            best = name;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteAddress() {
    std::ifstream file("/proc/net/route");
    std::stringstream table;
    table << file.rdbuf();
    const auto name = defaultRouteInterface(table.str());
    if (!name) {
        return std::nullopt;
    }
    const auto list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (usable(entry) && entry->ifa_addr->sa_family == AF_INET && *name == entry->ifa_name) {
            return textOf(entry->ifa_addr);
        }
    }
    return std::nullopt;
}

} // namespace orvane::web
