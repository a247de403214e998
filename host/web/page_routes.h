#pragma once
// Which request gets what. Only the page's own files and its WebSocket exist: every other path is
// 404, no listing, and no part of a request ever names a file to open.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::web {

inline constexpr std::string_view kSocketPath = "/ws";

// Same-origin only, nothing from elsewhere, no inline code: the page's script and style are files
// of their own. The WebSocket goes to the page's own origin ('self' covers wss: there).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "media-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Route {
    int status = 404;
    std::string_view contentType = "text/plain; charset=utf-8";
    std::string_view body = "Not Found\n";
    // For 405: the methods that are allowed.
    std::string_view allow;
};

// `method` and `target` as they came. "/" is the page; a query string is not part of the path.
Route route(std::string_view method, std::string_view target);

// The headers every answer carries, the policy above included.
std::vector<std::pair<std::string_view, std::string_view>> securityHeaders();

// A WebSocket may be opened only by the page itself: its Origin must be exactly
// "https://" + the Host the browser asked for.
bool sameOrigin(std::string_view origin, std::string_view host);

} // namespace orvane::web
