#pragma once
// The sender page's stand-in for the latency bench: what a phone's browser does on the page's
// WebSocket, in C++. It opens wss://HOST:PORT/ws with the page's own Origin (the certificate is
// taken as the user takes it, once), answers the host's challenge with HMAC-SHA256 of the token,
// follows the demand (the camera's, and the microphone's: kind 7), and sends each given message as
// one binary WebSocket message, as the page's script does (host/web/page/sender.js,
// host/web/page/microphone.js).
//
// Boost.Beast runs on a thread of its own; this header keeps Boost.Asio out of the bench's main
// file, which uses the project's standalone Asio.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::bench {

class PageSender {
public:
    // `token` is the page token (the link's fragment).
    PageSender(std::string host, std::uint16_t port, std::string token);
    ~PageSender();
    PageSender(const PageSender&) = delete;
    PageSender& operator=(const PageSender&) = delete;

    // Connects and proves the token on the sender's thread; ready() once the host took the answer.
    void connect();

    [[nodiscard]] bool ready() const;
    [[nodiscard]] bool lost() const;
    [[nodiscard]] int demand() const;
    // 1 while some app records from the computer's microphone (the host's kind 7), else 0.
    [[nodiscard]] int microphoneDemand() const;
    // Queued in order; dropped unless ready.
    void send(std::vector<std::uint8_t> message);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvane::bench
