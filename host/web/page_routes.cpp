#include "host/web/page_routes.h"

#include "host/web/page_assets.h"

namespace orvane::web {

Route route(std::string_view method, std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    const std::string_view name = path == "/" ? std::string_view("/index.html") : path;
    for (const auto& asset : pageAssets()) {
        if (asset.path != name) {
            continue;
        }
        if (method != "GET" && method != "HEAD") {
            return Route{405, "text/plain; charset=utf-8", "Method Not Allowed\n", "GET, HEAD"};
        }
        return Route{200, asset.contentType, asset.body, {}};
    }
    return Route{};
}

std::vector<std::pair<std::string_view, std::string_view>> securityHeaders() {
    return {
        {"Content-Security-Policy", kContentSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Permissions-Policy", "camera=(self), microphone=(self), geolocation=()"},
    };
}

bool sameOrigin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "https://";
    return !host.empty() && origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.substr(scheme.size()) == host;
}

} // namespace orvane::web
