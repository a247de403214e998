// orvane_page_client: the sender page's part as a phone's browser plays it, without the camera:
// HTTPS to the page's port, the WebSocket, the answer to the host's challenge, then the host's
// first message (its demand), which it sends only to a page it has taken as its sender.
//
//   orvane_page_client --host ADDRESS --port P [--seconds S] [--origin URL] [--send FILE] < LINK
//
// LINK is the sender page's address, https://ADDRESS:PORT/#TOKEN, read from standard input so that
// the token is on no command line; only its token is used. The certificate is taken as it is
// (the user's one-time acceptance). A refused or dropped attempt is tried again at once, the way
// the page reconnects, until S seconds (default 5) have passed. On success it prints
// "orvane_page_client: connected N ms after start, at attempt K" and exits 0; otherwise 1.
// --origin sends that Origin instead of the page's own (a foreign site's script). --send FILE:
// once connected, waits until the host asks for pictures for an app (the meeting demand), sends
// each wire message in FILE (back to back, as the tablet's wire frames them) as one WebSocket
// message, prints "orvane_page_client: sent N messages", and stays connected until S seconds
// have passed.

#include "host/web/page_protocol.h"
#include "host/web/page_token.h"
#include "tests/resilience/tool_arguments.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const std::string& message) {
    std::cerr << "orvane_page_client: " << message << "\n"
              << "usage: orvane_page_client --host ADDRESS --port P [--seconds S] [--origin URL] [--send FILE] < LINK\n";
    std::exit(2);
}

long number(std::string_view option, std::string_view text, long low, long high) {
    const auto value = orvane::test::numberWithin(text, low, high);
    if (!value) {
        usage(orvane::test::numberExpected(option, low, high));
    }
    return *value;
}

struct Options {
    std::string origin; // empty: the page's own
    std::vector<std::vector<std::uint8_t>> messages;
};

// The wire messages of a file, each whole.
std::vector<std::vector<std::uint8_t>> messagesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> messages;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                   (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (length > bytes.size() - at - 4) {
            break;
        }
        messages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    if (!in || at != bytes.size()) {
        usage("--send: " + path + " is not a run of whole wire messages");
    }
    return messages;
}

// One attempt; the reason it failed, or empty once the host's first message came (and, with
// messages to send, once they went and the time is over).
std::string attempt(const std::string& host, std::uint16_t port, const std::string& token, Clock::time_point end,
                    const Options& options) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    auto& lowest = beast::get_lowest_layer(ws);
    // Each step may take what is left of the time, and no more.
    const auto left = [&] { return std::max(end - Clock::now(), Clock::duration(std::chrono::milliseconds(1))); };
    boost::system::error_code error;
    lowest.expires_after(left());
    lowest.connect(tcp::endpoint(asio::ip::make_address(host), port), error);
    if (error) {
        return "connect: " + error.message();
    }
    lowest.expires_after(left());
    ws.next_layer().handshake(asio::ssl::stream_base::client, error);
    if (error) {
        return "TLS: " + error.message();
    }
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    const std::string origin = options.origin.empty() ? "https://" + authority : options.origin;
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& request) { request.set(http::field::origin, origin); }));
    lowest.expires_after(left());
    ws.handshake(authority, "/ws", error);
    if (error) {
        return "WebSocket: " + error.message();
    }
    ws.binary(true);
    beast::flat_buffer buffer;
    lowest.expires_after(left());
    ws.read(buffer, error);
    const auto data = buffer.data();
    const std::span challenge(static_cast<const std::uint8_t*>(data.data()), data.size());
    if (error || challenge.size() < orvane::web::kHandshakeHeader + orvane::web::kNonceBytes) {
        return "challenge: " + (error ? error.message() : std::string("too short"));
    }
    const auto mac =
        orvane::web::expectedAnswer(token, challenge.subspan(orvane::web::kHandshakeHeader, orvane::web::kNonceBytes));
    std::vector<std::uint8_t> answer(orvane::web::kHandshakeMagic.begin(), orvane::web::kHandshakeMagic.end());
    answer.push_back(orvane::web::kHandshakeVersion);
    answer.insert(answer.end(), mac.begin(), mac.end());
    lowest.expires_after(left());
    ws.write(asio::buffer(answer), error);
    if (error) {
        return "answer: " + error.message();
    }
    buffer.consume(buffer.size());
    lowest.expires_after(left());
    ws.read(buffer, error);
    if (error) {
        return "after the answer: " + error.message();
    }
    if (options.messages.empty()) {
        return {};
    }
    // The demand that an app watches: [length 2][demand kind 3][meeting 1].
    static const std::vector<std::uint8_t> kMeeting = {0, 0, 0, 2, 3, 1};
    const auto last = [&] {
        const auto bytes = buffer.data();
        const auto* first = static_cast<const std::uint8_t*>(bytes.data());
        return std::vector<std::uint8_t>(first, first + bytes.size());
    };
    while (last() != kMeeting) {
        buffer.consume(buffer.size());
        lowest.expires_after(left());
        ws.read(buffer, error);
        if (error) {
            return "waiting for the meeting demand: " + error.message();
        }
    }
    for (const auto& message : options.messages) {
        lowest.expires_after(left());
        ws.write(asio::buffer(message), error);
        if (error) {
            return "sending: " + error.message();
        }
    }
    std::cout << "orvane_page_client: sent " << options.messages.size() << " messages" << std::endl;
    while (!error) {
        buffer.consume(buffer.size());
        lowest.expires_after(left());
        ws.read(buffer, error);
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    std::string host;
    long port = 0;
    long seconds = 5;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            usage(std::string(option) + " needs a value");
        }
        const std::string_view value = argv[++i];
        if (option == "--host")
            host = value;
        else if (option == "--port")
            port = number(option, value, 1, 65535);
        else if (option == "--seconds")
            seconds = number(option, value, 1, 3600);
        else if (option == "--origin")
            options.origin = value;
        else if (option == "--send")
            options.messages = messagesIn(std::string(value));
        else
            usage("unknown option " + std::string(option));
    }
    if (host.empty() || port == 0) {
        usage("--host and --port are required");
    }
    std::string link;
    std::getline(std::cin, link);
    const auto hash = link.find('#');
    if (!link.starts_with("https://") || hash == std::string::npos || hash + 1 == link.size()) {
        usage("standard input must carry the sender link, https://ADDRESS:PORT/#TOKEN");
    }
    const std::string token = link.substr(hash + 1);

    const auto end = start + std::chrono::seconds(seconds);
    std::string why;
    int attempts = 0;
    while (Clock::now() < end) {
        ++attempts;
        why = attempt(host, static_cast<std::uint16_t>(port), token, end, options);
        if (why.empty()) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::cout << "orvane_page_client: connected " << took.count() << " ms after start, at attempt " << attempts
                      << std::endl;
            return 0;
        }
        std::cout << "orvane_page_client: attempt " << attempts << " failed (" << why << ")" << std::endl;
    }
    std::cout << "orvane_page_client: gave up after " << attempts << " attempts (" << why << ")" << std::endl;
    return 1;
}
