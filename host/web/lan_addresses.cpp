/*
 * Finds this computer's addresses by joining two sources: getifaddrs for the live interfaces, and
 * the text tables under /proc/net for what it does not tell, namely which IPv6 addresses are
 * temporary and which interface carries the default route. The table parsers take text, so they
 * work without the real files, and they skip a line they cannot read. networkAddresses puts the
 * sorted list and the route's address together.
 */
#include "host/web/lan_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvane::web {

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// The linked list is freed as a whole, so its entries are valid only while this pointer lives; on
// failure callers get null and their loops run zero times.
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

// The null check has to come first: getifaddrs also lists interfaces without an address, and the
// callers read through ifa_addr right after.
bool usable(const ifaddrs* entry) {
    return entry->ifa_addr != nullptr && (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
}

// A file that cannot be opened yields empty text, which the parsers below read as no entries.
std::string fileText(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::vector<std::string> temporaryAddresses(const std::string& table) {
    constexpr unsigned long temporaryFlag = 0x01; // IFA_F_TEMPORARY
    std::vector<std::string> addresses;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hex, index, prefix, scope, flags;
        // The address stands as 32 hex digits without colons; the interface name that follows the
        // flags is not needed.
        if (!(fields >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) {
            continue;
        }
        in6_addr address{};
        unsigned long flagBits = 0;
        try {
            for (std::size_t i = 0; i < 16; ++i) {
                std::size_t used = 0;
                address.s6_addr[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), &used, 16));
                // stoul stops quietly at a bad digit: "1g" gives 1 with used == 1, so only a full
                // pair counts as a byte.
                if (used != 2) {
                    throw std::invalid_argument(hex);
                }
            }
            flagBits = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if ((flagBits & temporaryFlag) != 0 && inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

std::vector<std::string> lanAddresses() {
    std::vector<std::string> addresses;
    const auto temporary = temporaryAddresses(fileText("/proc/net/if_inet6"));
    const auto list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (!usable(entry)) {
            continue;
        }
        if (auto text = textOf(entry->ifa_addr)) {
            // 169.254 is the IPv4 link-local range. The temporary check can compare plain text
            // because both sides were written by inet_ntop.
            if (text->starts_with("169.254.") ||
                std::find(temporary.begin(), temporary.end(), *text) != temporary.end()) {
                continue;
            }
            addresses.push_back(*text);
        }
    }
    // unique drops only neighbouring duplicates, so the sort must come first; the fixed order also
    // lets two readings be compared with ==.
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
        // Strictly less keeps the first of two routes with equal metrics: 600, 100, 100 picks the
        // second line.
        if (metricValue < bestMetric) {
            bestMetric = metricValue;
            best = name;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteAddress() {
    const auto name = defaultRouteInterface(fileText("/proc/net/route"));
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

NetworkAddresses networkAddresses() {
    return NetworkAddresses{lanAddresses(), defaultRouteAddress()};
}

} // namespace orvane::web
