#include "bench/page_sender.h"

#include "host/web/page_protocol.h"
#include "host/web/page_token.h"
#include "host/wire/wire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <deque>
#include <optional>
#include <thread>

namespace orvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class PageSender::Impl {
public:
    Impl(std::string host, std::uint16_t port, std::string token)
        : host_(std::move(host)),
          port_(port),
          token_(std::move(token)),
          guard_(asio::make_work_guard(io_)) {}

    ~Impl() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            if (ws_) {
                beast::get_lowest_layer(*ws_).socket().close(ignored);
            }
            guard_.reset();
        });
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void connect() {
        thread_ = std::thread([this] {
            if (!open()) {
                lost_ = true;
            }
            io_.run();
        });
    }

    void send(std::vector<std::uint8_t> message) {
        asio::post(io_, [this, message = std::move(message)]() mutable {
            if (!ready_ || lost_) {
                return;
            }
            writes_.push_back(std::move(message));
            pump();
        });
    }

    std::atomic<bool> ready_{false};
    std::atomic<bool> lost_{false};
    std::atomic<int> demand_{0};
    std::atomic<int> microphoneDemand_{0};

private:
    // As the browser does it: TLS, the upgrade with the page's Origin, then the challenge.
    bool open() {
        try {
            tls_.set_verify_mode(asio::ssl::verify_none);
            ws_.emplace(io_, tls_);
            auto& socket = beast::get_lowest_layer(*ws_);
            socket.expires_after(std::chrono::seconds(15));
            socket.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
            socket.socket().set_option(tcp::no_delay(true));
            ws_->next_layer().handshake(asio::ssl::stream_base::client);
            const std::string authority =
                (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
            ws_->set_option(websocket::stream_base::decorator([authority](websocket::request_type& request) {
                request.set(beast::http::field::origin, "https://" + authority);
            }));
            ws_->binary(true);
            ws_->handshake(authority, "/ws");
            socket.expires_never();
            buffer_.consume(buffer_.size());
            ws_->read(buffer_);
            const auto challenge = bytes();
            if (challenge.size() < web::kHandshakeHeader + web::kNonceBytes ||
                !std::equal(web::kHandshakeMagic.begin(), web::kHandshakeMagic.end(), challenge.begin())) {
                std::fprintf(stderr, "orvane_bench_latency: the page's challenge is not one\n");
                return false;
            }
            const std::span nonce(challenge.data() + web::kHandshakeHeader, web::kNonceBytes);
            const auto mac = web::expectedAnswer(token_, nonce);
            std::vector<std::uint8_t> answer(web::kHandshakeMagic.begin(), web::kHandshakeMagic.end());
            answer.push_back(web::kHandshakeVersion);
            answer.insert(answer.end(), mac.begin(), mac.end());
            ws_->write(asio::buffer(answer));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvane_bench_latency: the page's WebSocket failed: %s\n", error.what());
            return false;
        }
        read();
        return true;
    }

    std::vector<std::uint8_t> bytes() const {
        const auto data = buffer_.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        return {begin, begin + data.size()};
    }

    // The host's messages: the demand first (the token was right), then on every change. The
    // page answers a camera that starts with its status text, as the browser's page does.
    void read() {
        buffer_.consume(buffer_.size());
        ws_->async_read(buffer_, [this](const boost::system::error_code& error, std::size_t) {
            if (error) {
                if (ready_) {
                    std::fprintf(stderr, "orvane_bench_latency: the host closed the page's WebSocket (%s)\n",
                                 error.message().c_str());
                }
                ready_ = false;
                lost_ = true;
                return;
            }
            const auto message = bytes();
            if (message.size() == 6 && message[4] == static_cast<std::uint8_t>(web::PageKind::microphoneDemand)) {
                microphoneDemand_ = message[5];
            }
            if (message.size() == 6 && message[4] == static_cast<std::uint8_t>(Wire::Kind::demand)) {
                const int before = demand_.exchange(message[5]);
                const bool first = !ready_.exchange(true);
                if (message[5] != 0 && (first || before == 0)) {
                    const std::string on = "カメラ：ON";
                    writes_.push_back(encodeMessage(
                        Wire::Kind::status, std::span(reinterpret_cast<const std::uint8_t*>(on.data()), on.size())));
                    pump();
                }
            }
            read();
        });
    }

    void pump() {
        if (writing_ || writes_.empty()) {
            return;
        }
        writing_ = true;
        ws_->async_write(asio::buffer(writes_.front()), [this](const boost::system::error_code& error, std::size_t) {
            writing_ = false;
            writes_.pop_front();
            if (error) {
                lost_ = true;
                return;
            }
            pump();
        });
    }

    std::string host_;
    std::uint16_t port_;
    std::string token_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::vector<std::uint8_t>> writes_;
    bool writing_ = false;
    std::thread thread_;
};

PageSender::PageSender(std::string host, std::uint16_t port, std::string token)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(token))) {}

PageSender::~PageSender() = default;

void PageSender::connect() {
    impl_->connect();
}

bool PageSender::ready() const {
    return impl_->ready_;
}

bool PageSender::lost() const {
    return impl_->lost_;
}

int PageSender::demand() const {
    return impl_->demand_;
}

int PageSender::microphoneDemand() const {
    return impl_->microphoneDemand_;
}

void PageSender::send(std::vector<std::uint8_t> message) {
    impl_->send(std::move(message));
}

} // namespace orvane::bench
