#include "host/web/page_listener.h"

#include "host/web/page_protocol.h"
#include "host/web/page_routes.h"
#include "host/web/page_token.h"
#include "platform/keystore/secret_store.h"
#include "platform/log/log_limiter.h"
#include "platform/net/acceptor.h"
#include "platform/net/network_thread.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvane::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Socket = websocket::stream<TlsStream>;

// What every connection shares; the token is the only form of the pairing key that is kept.
struct Shared {
    std::string token;
    std::string computerName;
    std::chrono::milliseconds handshakeTimeout;
    std::chrono::milliseconds idleTimeout;
    std::weak_ptr<dispatch::Executor> queue;
    std::weak_ptr<SenderInput> input;
    std::function<void(std::string)> log;

    ~Shared() { OPENSSL_cleanse(token.data(), token.size()); }

    // Runs `work` on the receiver's queue.
    void toQueue(std::function<void()> work) const {
        if (auto executor = queue.lock()) {
            executor->post(std::move(work));
        }
    }
    void logLine(std::string line) const {
        if (log) {
            toQueue([log = log, line = std::move(line)] { log(line); });
        }
    }
    // A line that anyone on the network can cause, as often as they like: limited per cause.
    void logRefusal(std::string_view cause, std::string line) const {
        if (auto admitted = refusals.admit(cause, std::move(line))) {
            logLine(std::move(*admitted));
        }
    }
    mutable LogLimiter refusals;

    explicit Shared(std::chrono::milliseconds refusalLogInterval) : refusals(refusalLogInterval) {}
};

// Text that came from the peer, fit for one log line: printable ASCII only, and not much of it.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 100)) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// The WebSocket close codes the page tells apart (the 4000 range is the application's own).
constexpr websocket::close_code kClosedReplaced = static_cast<websocket::close_code>(4001);

constexpr std::size_t kReadPiece = 256 * 1024;

class Session;

// The listener's half of every connection, on the network thread only.
class Registry {
public:
    virtual ~Registry() = default;
    virtual void heard(Session* session) = 0;
    virtual void verified(Session* session) = 0;
    virtual void ended(Session* session) = 0;
};

class PageSender;

class Session final : public std::enable_shared_from_this<Session> {
public:
    // `place` is its place among the pending connections, given up once the token is proven.
    // The registry may go first (the listener's end): what the session tells it then is dropped.
    Session(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<const Shared> shared,
            std::weak_ptr<Registry> registry, net::PendingAdmission::Ticket place)
        : shared_(std::move(shared)),
          registry_(std::move(registry)),
          place_(place),
          context_(std::move(tls)),
          deadline_(socket.get_executor()),
          tls_(std::in_place, beast::tcp_stream(std::move(socket)), *context_) {}

    [[nodiscard]] net::PendingAdmission::Ticket place() const { return place_; }

    void start() {
        armDeadline();
        // The acceptor drops a peer that stays silent past its first deadline; TLS starts once
        // the peer has said something.
        beast::get_lowest_layer(*tls_).socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
                if (error || self->closed_) {
                    return self->end();
                }
                if (auto registry = self->registry_.lock()) {
                    registry->heard(self.get());
                }
                self->tls_->async_handshake(asio::ssl::stream_base::server,
                                            [self](const boost::system::error_code& handshakeError) {
                if (handshakeError) {
                    return self->end();
                }
                self->readRequest();
                });
            });
    }

    // Closes the connection now, without a goodbye: a pending one that is dropped, or the
    // listener's end.
    void drop() {
        if (!closed_) {
            end();
        }
    }

    // From the receiver's queue, through the network thread.
    void write(std::vector<std::uint8_t> message) {
        if (!verified_ || closeReason_ || closed_) {
            return;
        }
        writes_.push_back(std::move(message));
        pumpWrites();
    }

    // The receiver made another sender the current one.
    void replaced() { closeWith(websocket::close_reason(kClosedReplaced, "replaced")); }

private:
    void armDeadline() {
        deadline_.expires_after(shared_->handshakeTimeout);
        deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!error && self && !self->verified_) {
                self->drop();
            }
        });
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(0);
        http::async_read(*tls_, buffer_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (error) {
                return self->end();
            }
            self->handleRequest(self->parser_->release());
        });
    }

    void handleRequest(http::request<http::empty_body> request) {
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(request) && path == kSocketPath) {
            const std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
            const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
            if (!sameOrigin(origin, host)) {
                shared_->logRefusal(
                    "origin", "ブラウザの接続を断りました：ほかのサイトからの接続です（Origin: " + printable(origin) + "）");
                return respond(request, Route{403, "text/plain; charset=utf-8", "Forbidden\n", {}}, false);
            }
            return upgrade(std::move(request));
        }
        const std::string_view method(request.method_string().data(), request.method_string().size());
        respond(request, route(method, target), request.keep_alive());
    }

    void respond(const http::request<http::empty_body>& request, const Route& answer, bool keepAlive) {
        auto response = std::make_shared<http::response<http::span_body<const char>>>();
        response->version(request.version());
        response->result(static_cast<http::status>(answer.status));
        response->set(http::field::server, "Orvane");
        response->set(http::field::content_type, std::string(answer.contentType));
        for (const auto& [name, value] : securityHeaders()) {
            response->set(std::string(name), std::string(value));
        }
        if (!answer.allow.empty()) {
            response->set(http::field::allow, std::string(answer.allow));
        }
        response->body() = http::span_body<const char>::value_type(answer.body.data(), answer.body.size());
        response->prepare_payload();
        if (request.method() == http::verb::head) {
            response->body() = {};
        }
        response->keep_alive(keepAlive);
        http::async_write(
            *tls_, *response,
            [self = shared_from_this(), response, keepAlive](const boost::system::error_code& error, std::size_t) {
            if (error || !keepAlive) {
                return self->shutdownTls();
            }
            // A browser keeps the connection for its next request; it counts as pending meanwhile.
            self->armDeadline();
            self->readRequest();
            });
    }

    void shutdownTls() {
        if (closed_) {
            return;
        }
        tls_->async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->drop(); });
    }

    void upgrade(http::request<http::empty_body> request) {
        ws_.emplace(std::move(*tls_));
        tls_.reset();
        // Enforced by readWhole, which can tell the page why.
        ws_->read_message_max(0);
        ws_->binary(true);
        ws_->auto_fragment(false);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = shared_->handshakeTimeout;
        timeout.idle_timeout = shared_->idleTimeout;
        timeout.keep_alive_pings = true;
        ws_->set_option(timeout);
        ws_->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "Orvane"); }));
        ws_->async_accept(request, [self = shared_from_this()](const boost::system::error_code& error) {
            if (error) {
                return self->end();
            }
            self->challenge();
        });
    }

    void challenge() {
        keystore::fillRandom(nonce_);
        writes_.push_back(encodeChallenge(nonce_, shared_->computerName));
        pumpWrites();
        readWhole(kAnswerMessageBytes, [this] { checkAnswer(); });
    }

    std::span<const std::uint8_t> received() const {
        const auto data = buffer_.data();
        return {static_cast<const std::uint8_t*>(data.data()), data.size()};
    }

    void checkAnswer() {
        const auto answer = ws_->got_binary() ? parseAnswer(received()) : std::nullopt;
        const bool right = answer && answerMatches(shared_->token, nonce_, *answer);
        buffer_.consume(buffer_.size());
        if (!right) {
            shared_->logRefusal("token", "ブラウザの接続を断りました：トークンが違います");
            return closeWith(websocket::close_reason(websocket::close_code::policy_error, "token"));
        }
        verified_ = true;
        deadline_.cancel();
        if (auto registry = registry_.lock()) {
            registry->verified(this);
        }
        becomeSender();
        readMessage();
    }

    void becomeSender();

    void readMessage() {
        readWhole(kMaxPageMessageBytes, [this] { handleMessage(); });
    }

    // Reads one whole message into buffer_, piece by piece, so that one larger than `limit`
    // is refused here, as soon as it passes the limit, rather than buffered first.
    template <typename Done>
    void readWhole(std::size_t limit, Done done) {
        ws_->async_read_some(
            buffer_, kReadPiece,
            [self = shared_from_this(), limit, done](const boost::system::error_code& error, std::size_t) {
            // Closed meanwhile (dropped, the listener's end): what was read goes unheard.
            if (error || self->closed_) {
                return self->end();
            }
            if (self->buffer_.size() > limit) {
                self->buffer_.consume(self->buffer_.size());
                self->shared_->logRefusal(self->verified_ ? "too big" : "token",
                                          self->verified_ ? "ブラウザの接続を閉じました：大きすぎるメッセージ"
                                                          : "ブラウザの接続を断りました：トークンが違います");
                return self->closeWith(websocket::close_reason(self->verified_ ? websocket::close_code::too_big
                                                                               : websocket::close_code::policy_error,
                                                               self->verified_ ? "too big" : "token"));
            }
            if (!self->ws_->is_message_done()) {
                return self->readWhole(limit, done);
            }
            done();
            });
    }

    void handleMessage();

    void pumpWrites() {
        if (closed_) {
            return;
        }
        if (writing_ || writes_.empty()) {
            if (!writing_ && closeReason_ && !closing_) {
                sendClose();
            }
            return;
        }
        writing_ = true;
        ws_->async_write(asio::buffer(writes_.front()),
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->writing_ = false;
            self->writes_.pop_front();
            if (error) {
                return self->end();
            }
            self->pumpWrites();
        });
    }

    // A close frame goes once the messages before it have gone; the peer's answer (or the
    // WebSocket's own timeout) ends the read, and with it the connection.
    void closeWith(websocket::close_reason reason) {
        if (closeReason_ || closed_ || !ws_) {
            return;
        }
        closeReason_ = std::move(reason);
        // The message being written stays until its write completes.
        writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
        pumpWrites();
    }

    void sendClose() {
        closing_ = true;
        ws_->async_close(*closeReason_,
                         [self = shared_from_this()](const boost::system::error_code&) { self->drop(); });
    }

    void end();

    std::shared_ptr<const Shared> shared_;
    std::weak_ptr<Registry> registry_;
    const net::PendingAdmission::Ticket place_;
    // The certificate this connection was accepted with; a newer one serves only later connections.
    std::shared_ptr<asio::ssl::context> context_;
    asio::steady_timer deadline_;
    std::optional<TlsStream> tls_;
    std::optional<Socket> ws_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::array<std::uint8_t, kNonceBytes> nonce_{};
    std::deque<std::vector<std::uint8_t>> writes_;
    std::optional<websocket::close_reason> closeReason_;
    std::shared_ptr<PageSender> sender_;
    // Pictures of this connection handled by the receiver, as the page's acknowledgements count them.
    std::uint32_t picturesHandled_ = 0;
    bool writing_ = false;
    bool verified_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool ended_ = false;
};

// The receiver's handle on a proven page. Its calls come on the receiver's queue and cross to
// the network thread by posting; a connection that is gone takes them with it.
class PageSender final : public Sender {
public:
    explicit PageSender(std::weak_ptr<Session> session) : session_(std::move(session)) {}

    [[nodiscard]] Kind kind() const override { return Kind::page; }

    void send(std::vector<std::uint8_t> message) override {
        net::NetworkThread::post([session = session_, message = std::move(message)]() mutable {
            if (auto s = session.lock()) {
                s->write(std::move(message));
            }
        });
    }

    void sendMicrophoneDemand(bool recording) override { send(encodeMicrophoneDemand(recording)); }

    void cancel() override {
        net::NetworkThread::post([session = session_] {
            if (auto s = session.lock()) {
                s->replaced();
            }
        });
    }

private:
    std::weak_ptr<Session> session_;
};

void Session::becomeSender() {
    sender_ = std::make_shared<PageSender>(weak_from_this());
    shared_->toQueue([input = shared_->input, sender = sender_] {
        if (auto in = input.lock()) {
            in->senderReady(sender);
        }
    });
}

void Session::handleMessage() {
    if (!ws_->got_binary()) {
        buffer_.consume(buffer_.size());
        shared_->logRefusal("text", "ブラウザの接続を閉じました：テキストのメッセージ");
        return closeWith(websocket::close_reason(websocket::close_code::bad_payload, "binary only"));
    }
    auto parsed = parsePageMessage(received());
    buffer_.consume(buffer_.size());
    if (!parsed.passed()) {
        shared_->logRefusal("malformed", "ブラウザの接続を閉じました：不正なメッセージ（" +
                                             std::string(describe(parsed.problem)) + "）");
        return closeWith(websocket::close_reason(websocket::close_code::bad_payload, "malformed"));
    }
    const bool picture = parsed.message && (parsed.message->kind == Wire::Kind::frame ||
                                            parsed.message->kind == Wire::Kind::previewFrame);
    // The next message is read once the queue has taken this one: a queue that falls behind
    // holds the page back through TCP. A picture is acknowledged only then, decoded or dropped,
    // so the page's count of what is in flight holds the receiver's backlog as well as the
    // network's.
    shared_->toQueue([input = shared_->input, sender = sender_, parsed = std::move(parsed), weak = weak_from_this(),
                      picture]() mutable {
        if (auto in = input.lock()) {
            if (parsed.audio) {
                in->senderAudio(*sender, std::move(*parsed.audio));
            } else if (parsed.link) {
                in->senderLink(*sender, *parsed.link);
            } else {
                in->senderMessage(*sender, parsed.message->kind, std::move(parsed.message->payload));
            }
        }
        net::NetworkThread::post([weak, picture] {
            if (auto self = weak.lock(); self && !self->closed_ && !self->closeReason_) {
                if (picture) {
                    self->write(encodePictureAck(++self->picturesHandled_));
                }
                self->readMessage();
            }
        });
    });
}

void Session::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    closed_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    if (ws_) {
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    } else if (tls_) {
        beast::get_lowest_layer(*tls_).socket().close(ignored);
    }
    if (sender_) {
        shared_->toQueue([input = shared_->input, sender = sender_] {
            if (auto in = input.lock()) {
                in->senderEnded(*sender);
            }
        });
    }
    if (auto registry = registry_.lock()) {
        registry->ended(this);
    }
}

// TLS 1.2's suites with forward secrecy and authenticated encryption; TLS 1.3 has no others.
// Every browser the page runs in speaks one of them, so the CBC and static-key suites that
// OpenSSL would otherwise also offer only serve a downgrade.
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// A server context for the page's certificate: TLS 1.2 at least, AEAD with ECDHE, no
// renegotiation.
std::shared_ptr<asio::ssl::context> serverContext(const PageCertificate& certificate, std::string& error) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code failure;
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(tls->native_handle(), kTls12Suites) != 1) {
        error = "no TLS 1.2 suite";
        return nullptr;
    }
    tls->use_certificate_chain(asio::buffer(certificate.certificatePem), failure);
    if (!failure) {
        tls->use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem, failure);
    }
    if (failure) {
        error = "certificate: " + failure.message();
        return nullptr;
    }
    return tls;
}

// Every connection of the page's port, on the network thread: its acceptor's admitted sockets
// become sessions, which give their place back once they have proven the token or ended.
class Connections final : public Registry, public std::enable_shared_from_this<Connections> {
public:
    Connections(std::shared_ptr<net::Acceptor> acceptor, std::shared_ptr<const Shared> shared,
                std::shared_ptr<asio::ssl::context> tls)
        : acceptor_(std::move(acceptor)),
          shared_(std::move(shared)),
          tls_(std::move(tls)) {}

    void start() {
        const std::weak_ptr<Connections> weak = shared_from_this();
        net::Acceptor::Handlers handlers;
        handlers.admitted = [weak](tcp::socket socket, net::Acceptor::Ticket ticket) {
            if (auto self = weak.lock()) {
                self->admit(std::move(socket), ticket);
            }
        };
        handlers.drop = [weak](net::Acceptor::Ticket ticket) {
            if (auto self = weak.lock()) {
                self->dropPending(ticket);
            }
        };
        handlers.failed = [shared = shared_](const std::string& error) {
            shared->logLine("ブラウザ用の待ち受けが止まりました（" + error + "）");
        };
        acceptor_->start(std::move(handlers));
    }

    // Any thread: connections accepted from now on are served with `tls`.
    void useContext(std::shared_ptr<asio::ssl::context> tls) {
        std::lock_guard lock(tlsMutex_);
        tls_ = std::move(tls);
    }

    // Network thread: no connection is accepted any more, and every open one is closed.
    void closeAll() {
        acceptor_->close();
        // Copies: dropping a session removes it from the map.
        std::vector<std::shared_ptr<Session>> open;
        for (const auto& [key, session] : sessions_) {
            open.push_back(session);
        }
        for (const auto& session : open) {
            session->drop();
        }
        sessions_.clear();
        pending_.clear();
    }

private:
    std::shared_ptr<asio::ssl::context> currentContext() {
        std::lock_guard lock(tlsMutex_);
        return tls_;
    }

    void admit(tcp::socket socket, net::Acceptor::Ticket ticket) {
        auto session = std::make_shared<Session>(std::move(socket), currentContext(), shared_,
                                                 std::static_pointer_cast<Registry>(shared_from_this()), ticket);
        pending_.emplace(ticket, session);
        sessions_.emplace(session.get(), session);
        session->start();
    }

    // A pending connection that gave its place to a newcomer, or stayed silent.
    void dropPending(net::Acceptor::Ticket ticket) {
        if (const auto found = pending_.find(ticket); found != pending_.end()) {
            auto session = found->second.lock();
            pending_.erase(found);
            if (session) {
                session->drop();
            }
        }
    }

    void forgetPending(Session* session) {
        acceptor_->release(session->place());
        pending_.erase(session->place());
    }

    void heard(Session* session) override { acceptor_->heard(session->place()); }

    void verified(Session* session) override { forgetPending(session); }

    void ended(Session* session) override {
        forgetPending(session);
        // Deferred: the session may be inside its own handler.
        net::NetworkThread::post([weak = weak_from_this(), session] {
            if (auto self = weak.lock()) {
                self->sessions_.erase(session);
            }
        });
    }

    const std::shared_ptr<net::Acceptor> acceptor_;
    const std::shared_ptr<const Shared> shared_;
    // Swapped by useCertificate from another thread, read by the accept handler.
    std::mutex tlsMutex_;
    std::shared_ptr<asio::ssl::context> tls_;
    // Network thread only.
    std::map<Session*, std::shared_ptr<Session>> sessions_;
    // The connections that have not proven the token yet.
    std::unordered_map<net::Acceptor::Ticket, std::weak_ptr<Session>> pending_;
};

class BeastPageListener final : public PageListener, private net::OpenSslWithoutExitCleanup {
public:
    BeastPageListener(PageListenerParameters parameters, std::shared_ptr<dispatch::Executor> queue,
                      std::weak_ptr<SenderInput> input)
        : parameters_(std::move(parameters)) {
        auto shared = std::make_shared<Shared>(parameters_.refusalLogInterval);
        shared->token = pageToken(parameters_.pairingKey);
        OPENSSL_cleanse(parameters_.pairingKey.data(), parameters_.pairingKey.size());
        parameters_.pairingKey.clear();
        shared->computerName = parameters_.computerName;
        shared->handshakeTimeout = parameters_.handshakeTimeout;
        shared->idleTimeout = parameters_.idleTimeout;
        shared->queue = queue;
        shared->input = std::move(input);
        shared->log = parameters_.log;
        shared_ = std::move(shared);
    }

    // Waits until every connection is closed; the network thread goes on serving the others.
    ~BeastPageListener() override {
        // Stopped: the process is ending, and nothing will be served any more.
        if (!connections_ || net::NetworkThread::context().stopped()) {
            return;
        }
        std::promise<void> closed;
        net::NetworkThread::dispatch([connections = std::move(connections_), &closed]() mutable {
            connections->closeAll();
            // The last reference goes here, on the network thread.
            connections.reset();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    bool open(std::string& error) {
        auto tls = serverContext(parameters_.certificate, error);
        parameters_.certificate = {};
        if (!tls) {
            return false;
        }
        net::AcceptorParameters accepting;
        accepting.port = parameters_.port;
        accepting.maxPending = parameters_.maxPending;
        accepting.maxPendingPerSource = parameters_.maxPendingPerAddress;
        accepting.budget = parameters_.descriptorBudget;
        // A page has its whole time to prove the token; a browser may open its connection a
        // moment before it speaks.
        accepting.firstByteTimeout = parameters_.handshakeTimeout;
        auto acceptor = net::Acceptor::open(std::move(accepting), error);
        if (!acceptor) {
            return false;
        }
        port_ = acceptor->port();
        connections_ = std::make_shared<Connections>(std::move(acceptor), shared_, std::move(tls));
        connections_->start();
        return true;
    }

    [[nodiscard]] std::uint16_t port() const override { return port_; }

    bool useCertificate(const PageCertificate& certificate, std::string& error) override {
        auto tls = serverContext(certificate, error);
        if (!tls) {
            return false;
        }
        connections_->useContext(std::move(tls));
        return true;
    }

private:
    PageListenerParameters parameters_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Connections> connections_;
    std::uint16_t port_ = 0;
};

} // namespace

std::unique_ptr<PageListener> PageListener::start(PageListenerParameters parameters,
                                                  std::shared_ptr<dispatch::Executor> queue,
                                                  std::weak_ptr<SenderInput> input, std::string& error) {
    auto listener = std::make_unique<BeastPageListener>(std::move(parameters), std::move(queue), std::move(input));
    if (!listener->open(error)) {
        return nullptr;
    }
    return listener;
}

} // namespace orvane::web
