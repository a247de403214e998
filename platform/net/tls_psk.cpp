#include "platform/net/tls_psk.h"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <mutex>
#include <thread>

namespace orvane::net {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// The one thread that drives every socket of the process. It lives as long as the process:
// sockets may be released from any thread at any time, and must never outlive their context.
class IoThread {
public:
    static asio::io_context& context() { return instance().context_; }

private:
    static IoThread& instance() {
        static IoThread* const instance = new IoThread();
        return *instance;
    }

    IoThread() : guard_(asio::make_work_guard(context_)) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "pellix.net");
            context_.run();
        });
        // At exit the thread stops before the runtime's own objects go: a deadline that fired
        // while they were being destroyed would compare its error code against an error
        // category that is no longer there.
        std::atexit([] { instance().stopAtExit(); });
    }

    void stopAtExit() {
        context_.stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach(); // exit called from one of our own handlers
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// OpenSSL's name of TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8).
constexpr const char* kCipher = "PSK-AES128-GCM-SHA256";

// The identity exactly as the client sent it in its ClientKeyExchange. OpenSSL hands the PSK
// callback a C string, which would hide a trailing NUL, so the raw bytes are taken from the
// handshake message before OpenSSL processes it.
struct ObservedIdentity {
    std::string bytes;
    bool complete = false;
};

// OpenSSL's own clean-up at exit would free its locks while the network thread, which lives as
// long as the process, may still be inside OpenSSL. It must be the first OpenSSL initialisation
// of the process to count, so it runs before any context is made.
struct OpenSslWithoutExitCleanup {
    OpenSslWithoutExitCleanup() {
        static const int initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        (void)initialised;
    }
};

// What one SSL_CTX is keyed with, wiped when the context goes.
struct PskContext : private OpenSslWithoutExitCleanup {
    PskContext(TlsPskParameters p, asio::ssl::context::method method) : parameters(std::move(p)), ssl(method) {}
    ~PskContext() { OPENSSL_cleanse(parameters.key.data(), parameters.key.size()); }
    PskContext(const PskContext&) = delete;
    PskContext& operator=(const PskContext&) = delete;

    TlsPskParameters parameters;
    asio::ssl::context ssl;
};

int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int identityIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const PskContext* pskContextOf(SSL* ssl) {
    return static_cast<const PskContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

void observeHandshake(int write, int, int contentType, const void* buffer, std::size_t length, SSL* ssl, void*) {
    if (write != 0 || contentType != SSL3_RT_HANDSHAKE || length < 4) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (bytes[0] != SSL3_MT_CLIENT_KEY_EXCHANGE) {
        return;
    }
    auto* seen = static_cast<ObservedIdentity*>(SSL_get_ex_data(ssl, identityIndex()));
    if (seen == nullptr) {
        return;
    }
    seen->bytes.clear();
    seen->complete = false;
    const std::size_t body = (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
    if (body + 4 != length || body < 2) {
        return;
    }
    // With plain PSK key exchange the message is the length-prefixed identity and nothing else.
    const std::size_t identity = (std::size_t{bytes[4]} << 8) | bytes[5];
    if (identity + 2 != body) {
        return;
    }
    seen->bytes.assign(reinterpret_cast<const char*>(bytes + 6), identity);
    seen->complete = true;
}

unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    const auto* context = pskContextOf(ssl);
    const auto* seen = static_cast<const ObservedIdentity*>(SSL_get_ex_data(ssl, identityIndex()));
    if (context == nullptr || seen == nullptr || !seen->complete || identity == nullptr) {
        return 0;
    }
    const auto& expected = context->parameters.identity;
    if (seen->bytes != expected || std::strlen(identity) != expected.size() ||
        std::memcmp(identity, expected.data(), expected.size()) != 0) {
        return 0;
    }
    const auto& key = context->parameters.key;
    if (key.empty() || key.size() > maxLength) {
        return 0;
    }
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

unsigned int clientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength, unsigned char* psk,
                       unsigned int maxPskLength) {
    const auto* context = pskContextOf(ssl);
    if (context == nullptr) {
        return 0;
    }
    const auto& name = context->parameters.identity;
    const auto& key = context->parameters.key;
    if (name.size() > maxIdentityLength || key.empty() || key.size() > maxPskLength) {
        return 0;
    }
    std::memcpy(identity, name.data(), name.size());
    identity[name.size()] = '\0';
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

std::string describe(const std::error_code& error) {
    return error.message();
}

// A context that allows exactly TLS 1.2 with the one PSK suite and nothing that could reopen
// the negotiation later.
std::shared_ptr<PskContext> makeContext(const TlsPskParameters& parameters, bool server, std::string& error) {
    auto context = std::make_shared<PskContext>(parameters, server ? asio::ssl::context::tls_server
                                                                   : asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->ssl.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kCipher) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "") != 1 || SSL_CTX_set_ex_data(ctx, contextIndex(), context.get()) != 1) {
        const char* reason = ERR_reason_error_string(ERR_get_error());
        error = reason != nullptr ? reason : "TLS configuration failed";
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPsk);
        SSL_CTX_set_msg_callback(ctx, observeHandshake);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPsk);
    }
    return context;
}

bool endsStream(const std::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
public:
    // An accepted socket; the server handshake runs when started.
    TlsConnection(std::shared_ptr<PskContext> context, tcp::socket socket)
        : context_(std::move(context)),
          strand_(asio::make_strand(IoThread::context())),
          resolver_(IoThread::context()),
          handshakeDeadline_(strand_),
          stream_(std::move(socket), context_->ssl),
          server_(true) {
        SSL_set_ex_data(stream_.native_handle(), identityIndex(), &identity_);
    }

    // A client that connects to host:port when started.
    TlsConnection(std::shared_ptr<PskContext> context, std::string host, std::uint16_t port)
        : context_(std::move(context)),
          strand_(asio::make_strand(IoThread::context())),
          resolver_(IoThread::context()),
          handshakeDeadline_(strand_),
          stream_(IoThread::context(), context_->ssl),
          server_(false),
          host_(std::move(host)),
          port_(port) {}

    void setStateHandler(StateHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    void start(std::shared_ptr<dispatch::Executor> queue) override {
        {
            std::lock_guard lock(mutex_);
            if (started_ || !queue) {
                return;
            }
            started_ = true;
            executor_ = queue;
        }
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        // A receive always waits for at least one byte.
        const std::size_t atLeast = std::max<std::size_t>(minimum, 1);
        const std::size_t atMost = std::max(maximum, atLeast);
        asio::post(strand_, [self = shared_from_this(), atLeast, atMost, completion = std::move(completion)]() mutable {
            self->reads_.push_back(Read{atLeast, atMost, std::move(completion)});
            self->pumpReads();
        });
    }

    void send(std::vector<std::uint8_t> message) override {
        asio::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
            if (self->closed_ || self->broken_ || message.empty()) {
                return;
            }
            self->writes_.push_back(std::move(message));
            self->pumpWrites();
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

    // Whether the server handshake has neither finished nor failed yet (any thread).
    [[nodiscard]] bool handshaking() const { return handshaking_.load(); }

    // Called once on the network thread when the handshake has ended, whichever way (or the
    // connection went without one). Set before the connection is handed to its owner.
    void setSettledHandler(std::function<void()> handler) { settled_ = std::move(handler); }

    ~TlsConnection() override { settle(); }

    // Drops a peer that is still in its handshake: its socket closes now, and the handshake
    // (running, or starting once the owner starts the connection) fails the usual way.
    void abandon() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->ready_ || self->closed_) {
                return;
            }
            std::error_code ignored;
            self->stream_.lowest_layer().close(ignored);
        });
    }

private:
    struct Read {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };

    void begin() {
        if (closed_) {
            return;
        }
        if (server_) {
            // A peer gets a short while for its first byte and a longer one for the whole
            // handshake; TLS starts only once it has said something.
            const auto accepted = std::chrono::steady_clock::now();
            const auto& p = context_->parameters;
            armDeadline(accepted + std::min(p.helloTimeout, p.handshakeTimeout));
            stream_.lowest_layer().async_wait(
                tcp::socket::wait_read,
                asio::bind_executor(strand_, [self = shared_from_this(), accepted](const std::error_code& error) {
                    if (self->closed_ || self->broken_) {
                        return;
                    }
                    if (error) {
                        self->fail(error);
                        return;
                    }
                    self->armDeadline(accepted + self->context_->parameters.handshakeTimeout);
                    self->handshake(asio::ssl::stream_base::server);
                }));
            return;
        }
        resolver_.async_resolve(
            host_, std::to_string(port_),
            asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error,
                                                                     const tcp::resolver::results_type& results) {
                if (self->closed_) {
                    return;
                }
                if (error) {
                    self->fail(error);
                    return;
                }
                asio::async_connect(self->stream_.lowest_layer(), results,
                                    asio::bind_executor(self->strand_, [self](const std::error_code& connectError,
                                                                              const tcp::endpoint&) {
                                        if (self->closed_) {
                                            return;
                                        }
                                        if (connectError) {
                                            self->fail(connectError);
                                            return;
                                        }
                                        std::error_code ignored;
                                        self->stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
                                        self->handshake(asio::ssl::stream_base::client);
                                    }));
            }));
    }

    void armDeadline(std::chrono::steady_clock::time_point when) {
        handshakeDeadline_.expires_at(when);
        handshakeDeadline_.async_wait([self = shared_from_this()](const std::error_code& error) {
            if (error || self->ready_ || self->closed_) {
                return;
            }
            self->fail(asio::error::timed_out);
            // The owner may keep the connection object for a while; the socket goes now.
            std::error_code ignored;
            self->stream_.lowest_layer().close(ignored);
        });
    }

    void settle() {
        if (auto settled = std::exchange(settled_, {})) {
            settled();
        }
    }

    void handshake(asio::ssl::stream_base::handshake_type type) {
        stream_.async_handshake(type,
                                asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
                                    if (self->closed_) {
                                        return;
                                    }
                                    if (error) {
                                        self->fail(error);
                                        return;
                                    }
                                    self->ready_ = true;
                                    self->handshaking_ = false;
                                    self->handshakeDeadline_.cancel();
                                    self->settle();
                                    self->deliver(State::ready, "");
                                    self->pumpReads();
                                    self->pumpWrites();
                                }));
    }

    // The connection can carry nothing more; the owner is told and is expected to cancel.
    void fail(const std::error_code& error) {
        if (broken_ || closed_) {
            return;
        }
        broken_ = true;
        handshaking_ = false;
        settle();
        deliver(State::failed, describe(error));
        failQueuedReads(describe(error));
        writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        handshaking_ = false;
        settle();
        std::error_code ignored;
        resolver_.cancel();
        handshakeDeadline_.cancel();
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
        failQueuedReads("cancelled");
        // A write in flight keeps its buffer until its completion runs.
        writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
        deliver(State::cancelled, "");
    }

    void failQueuedReads(const std::string& error) {
        // The read in flight (the front one while reading) completes on its own.
        while (reads_.size() > (reading_ ? 1u : 0u)) {
            auto completion = std::move(reads_.back().completion);
            reads_.pop_back();
            post([completion = std::move(completion), error] { completion(std::nullopt, true, error); });
        }
    }

    void pumpReads() {
        if (reading_ || reads_.empty()) {
            return;
        }
        if (closed_ || broken_ || endOfStream_) {
            failQueuedReads(closed_ ? "cancelled" : "end of stream");
            return;
        }
        if (!ready_) {
            return; // issued before the handshake finished: served once it has
        }
        reading_ = true;
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(reads_.front().maximum);
        asio::async_read(stream_, asio::buffer(*buffer), asio::transfer_at_least(reads_.front().minimum),
                         asio::bind_executor(strand_, [self = shared_from_this(), buffer](const std::error_code& error,
                                                                                          std::size_t count) {
                             self->readDone(buffer, error, count);
                         }));
    }

    void readDone(const std::shared_ptr<std::vector<std::uint8_t>>& buffer, const std::error_code& error,
                  std::size_t count) {
        reading_ = false;
        auto read = std::move(reads_.front());
        reads_.pop_front();
        buffer->resize(count);
        std::optional<std::vector<std::uint8_t>> data;
        if (count > 0) {
            data = std::move(*buffer);
        }
        std::optional<std::string> failure;
        if (error) {
            endOfStream_ = true;
            failure = closed_             ? std::string("cancelled")
                      : endsStream(error) ? std::string("end of stream")
                                          : describe(error);
        }
        post([completion = std::move(read.completion), data = std::move(data), complete = bool(error),
              failure = std::move(failure)]() mutable { completion(std::move(data), complete, failure); });
        pumpReads();
    }

    void pumpWrites() {
        if (writing_ || writes_.empty() || !ready_ || closed_ || broken_) {
            return;
        }
        writing_ = true;
        asio::async_write(stream_, asio::buffer(writes_.front()),
                          asio::bind_executor(strand_,
                                              [self = shared_from_this()](const std::error_code& error, std::size_t) {
            self->writing_ = false;
            self->writes_.pop_front();
            if (error) {
                if (!self->closed_) {
                    self->fail(error);
                }
                return;
            }
            self->pumpWrites();
                          }));
    }

    void post(std::function<void()> work) {
        std::shared_ptr<dispatch::Executor> executor;
        {
            std::lock_guard lock(mutex_);
            executor = executor_.lock();
        }
        if (executor) {
            executor->post(std::move(work));
        }
    }

    // One state report on its way to the owner's executor. The owner's handler often holds the
    // connection itself; that cycle is broken once nothing more can be delivered: after the
    // cancelled state has run, or when a report is dropped because its executor is gone.
    struct Delivery {
        std::shared_ptr<TlsConnection> connection;
        State state;
        std::string error;
        bool ran = false;

        Delivery(std::shared_ptr<TlsConnection> c, State s, std::string e)
            : connection(std::move(c)),
              state(s),
              error(std::move(e)) {}
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        ~Delivery() {
            if (!ran || state == State::cancelled) {
                connection->dropHandler();
            }
        }
        void run() {
            ran = true;
            StateHandler handler;
            {
                std::lock_guard lock(connection->mutex_);
                handler = connection->handler_;
            }
            if (handler) {
                handler(state, error);
            }
        }
    };

    void deliver(State state, std::string error) {
        auto delivery = std::make_shared<Delivery>(shared_from_this(), state, std::move(error));
        post([delivery] { delivery->run(); });
    }

    void dropHandler() {
        StateHandler dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(handler_);
        // `dropped` goes after the lock is released, with whatever it held.
    }

    std::shared_ptr<PskContext> context_;
    Strand strand_;
    tcp::resolver resolver_;
    asio::steady_timer handshakeDeadline_;
    ObservedIdentity identity_; // outlives stream_, which points at it
    asio::ssl::stream<tcp::socket> stream_;
    const bool server_;
    std::string host_;
    std::uint16_t port_ = 0;

    // Guarded by mutex_: touched from the owner's executor and the network thread.
    std::mutex mutex_;
    StateHandler handler_;
    // Weak: an executor that is gone takes the remaining events with it, and an executor is
    // never released from inside its own thread by a connection it was serving.
    std::weak_ptr<dispatch::Executor> executor_;
    bool started_ = false;

    std::atomic<bool> handshaking_{true};
    std::function<void()> settled_; // strand only, once set

    // Strand only.
    bool ready_ = false;
    bool broken_ = false;
    bool closed_ = false;
    bool endOfStream_ = false;
    bool reading_ = false;
    bool writing_ = false;
    std::deque<Read> reads_;
    std::deque<std::vector<std::uint8_t>> writes_;
};

// Accept errors that say "not now" rather than "never": the listener waits a moment and goes on.
bool isTransient(const std::error_code& error) {
    const int value = error.value();
    return error.category() == asio::error::get_system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED ||
            value == EPROTO || value == EPERM || value == EINTR || value == EAGAIN);
}

class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
public:
    TlsListener(std::shared_ptr<PskContext> context, tcp::acceptor acceptor)
        : context_(std::move(context)),
          strand_(asio::make_strand(IoThread::context())),
          acceptor_(std::move(acceptor)),
          retry_(IoThread::context()),
          admission_(context_->parameters.maxPendingHandshakes, context_->parameters.maxPendingPerAddress,
                     descriptorLimit()) {}

    void setStateHandler(StateHandler handler) override {
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }

    void setNewConnectionHandler(NewConnectionHandler handler) override {
        std::lock_guard lock(mutex_);
        connectionHandler_ = std::move(handler);
    }

    void start(std::shared_ptr<dispatch::Executor> queue) override {
        {
            std::lock_guard lock(mutex_);
            if (started_ || !queue) {
                return;
            }
            started_ = true;
            executor_ = queue;
        }
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_) {
                return;
            }
            std::error_code ignored;
            self->acceptor_.non_blocking(true, ignored);
            self->deliver(State::ready, "");
            self->accept();
        });
    }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_) {
                return;
            }
            self->closed_ = true;
            std::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
            self->deliver(State::cancelled, "");
        });
    }

private:
    // A burst is taken off the queue in one go: a flood that outruns one accept per turn would
    // fill the kernel's queue, and the tablet's connect would then wait for SYN retransmits.
    static constexpr int kAcceptsPerTurn = 64;

    void accept() {
        acceptor_.async_accept(
            asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error, tcp::socket socket) {
                if (self->closed_) {
                    return;
                }
                if (error) {
                    self->acceptFailed(error);
                    return;
                }
                self->accepted(std::move(socket));
                for (int i = 1; i < kAcceptsPerTurn && !self->closed_; ++i) {
                    std::error_code more;
                    tcp::socket next(IoThread::context());
                    self->acceptor_.accept(next, more);
                    if (more == asio::error::would_block || more == asio::error::try_again) {
                        break;
                    }
                    if (more) {
                        self->acceptFailed(more);
                        return;
                    }
                    self->accepted(std::move(next));
                }
                self->accept();
            }));
    }

    void acceptFailed(const std::error_code& error) {
        if (!isTransient(error)) {
            closed_ = true;
            deliver(State::failed, describe(error));
            return;
        }
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& waitError) {
            if (!waitError && !self->closed_) {
                self->accept();
            }
        }));
    }

    // Strand only.
    void accepted(tcp::socket socket) {
        std::error_code addressError;
        const auto address = socket.remote_endpoint(addressError).address();
        if (addressError) {
            return; // already gone
        }
        const auto source =
            address.is_v4() ? admissionSource(address.to_v4().to_bytes()) : admissionSource(address.to_v6().to_bytes());
        // Refused before anything is spent on it: the socket closes here.
        const auto decision = admission_.admit(*source);
        if (decision.evicted) {
            const auto evicted = pending_.find(*decision.evicted);
            if (evicted != pending_.end()) {
                if (auto dropped = evicted->second.lock()) {
                    dropped->abandon();
                }
                pending_.erase(evicted);
            }
        }
        if (!decision.admitted) {
            return;
        }
        keepTrackOf(socket);
        auto connection = std::make_shared<TlsConnection>(context_, std::move(socket));
        const auto ticket = *decision.admitted;
        connection->setSettledHandler([listener = weak_from_this(), ticket] {
            if (auto self = listener.lock()) {
                asio::post(self->strand_, [self, ticket] { self->release(ticket); });
            }
        });
        pending_.emplace(ticket, connection);
        handOver(std::move(connection));
    }

    void keepTrackOf(tcp::socket& socket) {
        const auto& p = context_->parameters;
        const int fd = socket.native_handle();
        const int on = 1;
        const int idle = static_cast<int>(p.keepaliveIdle.count());
        const int interval = static_cast<int>(p.keepaliveInterval.count());
        const int probes = p.keepaliveProbes;
        const unsigned timeout = static_cast<unsigned>(p.userTimeout.count());
        // Best effort: a socket without these still works, it only notices a dead peer later.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
        // The demand and every small message leave at once, not after the peer's delayed ACK.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void release(PendingAdmission::Ticket ticket) {
        admission_.release(ticket);
        pending_.erase(ticket);
    }

    void handOver(std::shared_ptr<Connection> connection) {
        post([self = shared_from_this(), connection = std::move(connection)] {
            NewConnectionHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->connectionHandler_;
            }
            if (handler) {
                handler(connection);
            }
        });
    }

    void deliver(State state, std::string error) {
        post([self = shared_from_this(), state, error = std::move(error)] {
            StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->stateHandler_;
            }
            if (handler) {
                handler(state, error);
            }
        });
    }

    void post(std::function<void()> work) {
        std::shared_ptr<dispatch::Executor> executor;
        {
            std::lock_guard lock(mutex_);
            executor = executor_.lock();
        }
        if (executor) {
            executor->post(std::move(work));
        }
    }

    std::shared_ptr<PskContext> context_;
    Strand strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;

    // Strand only: the peers still in their handshake.
    PendingAdmission admission_;
    std::unordered_map<PendingAdmission::Ticket, std::weak_ptr<TlsConnection>> pending_;

    std::mutex mutex_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    // Weak: an executor that is gone takes the remaining events with it, and an executor is
    // never released from inside its own thread by a connection it was serving.
    std::weak_ptr<dispatch::Executor> executor_;
    bool started_ = false;

    bool closed_ = false; // strand only
};

// Listens on [::]:port for both IPv6 and IPv4 clients, or on 0.0.0.0 where IPv6 is missing.
std::error_code openAcceptor(tcp::acceptor& acceptor, std::uint16_t port) {
    std::error_code error;
    acceptor.open(tcp::v6(), error);
    const bool dualStack = !error;
    if (!dualStack) {
        error.clear();
        acceptor.open(tcp::v4(), error);
    }
    if (!error && dualStack) {
        acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(dualStack ? tcp::endpoint(asio::ip::address_v6::any(), port)
                                : tcp::endpoint(asio::ip::address_v4::any(), port),
                      error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    return error;
}

} // namespace

ListenerResult makeTlsListener(const TlsPskParameters& parameters, std::uint16_t port) {
    std::string failure;
    auto context = makeContext(parameters, true, failure);
    if (!context) {
        return ListenerResult{nullptr, failure};
    }
    tcp::acceptor acceptor(IoThread::context());
    if (const auto error = openAcceptor(acceptor, port)) {
        return ListenerResult{nullptr, describe(error)};
    }
    return ListenerResult{std::make_shared<TlsListener>(std::move(context), std::move(acceptor)), ""};
}

std::shared_ptr<Connection> makeTlsClientConnection(const std::string& host, std::uint16_t port,
                                                    const TlsPskParameters& parameters) {
    std::string failure;
    auto context = makeContext(parameters, false, failure);
    if (!context) {
        return nullptr;
    }
    return std::make_shared<TlsConnection>(std::move(context), host, port);
}

} // namespace orvane::net
