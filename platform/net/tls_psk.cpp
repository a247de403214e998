/*
 * Carries byte streams over TLS 1.2 with a pre-shared key, as server and as client. makeContext()
 * builds the OpenSSL context, whose C callbacks find the key and the observed identity through
 * ex-data slots. A TlsListener wraps sockets admitted by the Acceptor in TlsConnections and hands
 * them to its owner, who must start them. Connection state lives on a strand of the network
 * thread, so public calls post there, while handlers and completions are posted back to the
 * owner's executor. The mutex covers just the handlers, the executor and the started flag, which
 * both sides touch.
 */
#include "platform/net/tls_psk.h"

#include "platform/net/acceptor.h"
#include "platform/net/network_thread.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace orvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// OpenSSL's name of TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8).
constexpr const char* kCipher = "PSK-AES128-GCM-SHA256";

// The identity exactly as the client sent it in its ClientKeyExchange. OpenSSL hands the PSK
// callback a C string, which would hide a trailing NUL, so the raw bytes are taken from the
// handshake message before OpenSSL processes it.
struct ObservedIdentity {
    std::string bytes;
    // Stays false until a well-formed message has been read in full; serverPsk() gives out no key
    // before that.
    bool complete = false;
};

// What one SSL_CTX is keyed with, wiped when the context goes.
struct PskContext : private OpenSslWithoutExitCleanup {
    // The base class is initialised before `ssl`, so the exit clean-up is already ruled out when
    // the first OpenSSL context is made. `p` is this object's own copy; the wipe does not reach
    // the caller's parameters.
    PskContext(TlsPskParameters p, asio::ssl::context::method method) : parameters(std::move(p)), ssl(method) {}
    ~PskContext() { OPENSSL_cleanse(parameters.key.data(), parameters.key.size()); }
    PskContext(const PskContext&) = delete;
    PskContext& operator=(const PskContext&) = delete;

    TlsPskParameters parameters;
    asio::ssl::context ssl;
};

// The slot is reserved once per process, on first use, and the same number then serves for all
// contexts. identityIndex() does the same for single connections.
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int identityIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The PSK callbacks get no user pointer, just the SSL object, so the way back to the key leads
// through its context. The result is null if nothing was stored there.
const PskContext* pskContextOf(SSL* ssl) {
    return static_cast<const PskContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

// Called by OpenSSL for protocol messages in both directions; `write` is 0 for received ones.
// Anything but a received ClientKeyExchange is passed over, and the 4-byte minimum covers the
// handshake header of type and length.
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
    // Cleared before the checks, so a malformed message leaves no identity at all rather than an
    // earlier one.
    seen->bytes.clear();
    seen->complete = false;
    // The header's 3-byte length must account for the whole message. For the identity "abc" the
    // body is 2 + 3 = 5 bytes and `length` is 9; the two bytes after the header then hold 3, and 3
    // + 2 matches the body. At least 2 body bytes are needed before that inner length can be read.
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

// Gives OpenSSL the key if the client named exactly the configured identity. Returning 0 means
// there is no key, which ends the handshake. observeHandshake() must have run first for the same
// message.
unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    const auto* context = pskContextOf(ssl);
    const auto* seen = static_cast<const ObservedIdentity*>(SSL_get_ex_data(ssl, identityIndex()));
    if (context == nullptr || seen == nullptr || !seen->complete || identity == nullptr) {
        return 0;
    }
    const auto& expected = context->parameters.identity;
    // Both views have to match. A client that sends "abc" with a trailing NUL shows up in
    // `identity` as plain "abc", but the observed bytes are four long and differ. A configured
    // identity with a NUL inside never matches, since strlen stops short of its size.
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

// Fills in the identity and key for the ClientKeyExchange. The server's identity hint is ignored,
// as this side has one identity to offer. A value that does not fit OpenSSL's buffers yields 0 and
// so a failed handshake, not a truncated key.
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

std::string describe(const ErrorCode& error) {
    return error.message();
}

// A context that allows exactly TLS 1.2 with the one PSK suite and nothing that could reopen
// the negotiation later.
std::shared_ptr<PskContext> makeContext(const TlsPskParameters& parameters, bool server, std::string& error) {
    auto context = std::make_shared<PskContext>(parameters, server ? asio::ssl::context::tls_server
                                                                   : asio::ssl::context::tls_client);
    // The chain below stops at the first call that fails, and that call's reason becomes the error
    // text. The ex-data slot holds a plain pointer back to the PskContext, so the PskContext must
    // stay at its address for as long as connections use the context; they hold it by shared_ptr.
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
    // A plain PSK suite carries no certificate, so there is nothing to verify here. A peer shows
    // that it holds the key by completing the handshake, whose Finished messages depend on it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPsk);
        // Fills the identity that serverPsk() checks; without this callback it would stay
        // incomplete and server handshakes would fail.
        SSL_CTX_set_msg_callback(ctx, observeHandshake);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPsk);
    }
    return context;
}

// A peer may end with a TLS close notification (eof) or just close the TCP connection
// (stream_truncated). Both are reported to the reader as "end of stream".
bool endsStream(const ErrorCode& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// One TLS stream with its queues of reads and writes. Pending operations hold a shared_ptr to the
// connection, so it must be owned by one, and it lives at least until they have completed. A
// failure leaves the object waiting for cancel(); closing is final.
class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
public:
    // An accepted socket; the server handshake runs when started.
    TlsConnection(std::shared_ptr<PskContext> context, tcp::socket socket)
        : context_(std::move(context)),
          strand_(asio::make_strand(NetworkThread::context())),
          resolver_(NetworkThread::context()),
          handshakeDeadline_(strand_),
          stream_(std::move(socket), context_->ssl),
          server_(true) {
        // OpenSSL keeps this raw pointer for observeHandshake(). Only the server side needs it: a
        // client context has no message callback.
        SSL_set_ex_data(stream_.native_handle(), identityIndex(), &identity_);
    }

    // A client that connects to host:port when started.
    TlsConnection(std::shared_ptr<PskContext> context, std::string host, std::uint16_t port)
        : context_(std::move(context)),
          strand_(asio::make_strand(NetworkThread::context())),
          resolver_(NetworkThread::context()),
          handshakeDeadline_(strand_),
          stream_(NetworkThread::context(), context_->ssl),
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
            // A second start, or one without an executor, does nothing. The executor is stored
            // before begin() is posted, so that the first report already finds it.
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
        // The maximum is raised to the minimum where it is smaller: receive(0, 0) becomes 1 to 1,
        // and receive(10, 4) becomes 10 to 10.
        const std::size_t atMost = std::max(maximum, atLeast);
        asio::post(strand_, [self = shared_from_this(), atLeast, atMost, completion = std::move(completion)]() mutable {
            self->reads_.push_back(Read{atLeast, atMost, std::move(completion)});
            self->pumpReads();
        });
    }

    void send(std::vector<std::uint8_t> message) override {
        asio::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
            // Tested on the strand, not at the call: a message posted before the connection failed
            // may still be dropped here. One sent before the handshake is done is kept, and
            // pumpWrites() sends it afterwards.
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

    // `heard` is called once on the network thread when the peer has sent its first byte;
    // `settled` once when the handshake has ended, whichever way (or the connection went without
    // one), on the network thread or wherever the connection goes. Set before the connection is
    // handed to its owner.
    void setPendingHandlers(std::function<void()> heard, std::function<void()> settled) {
        heard_ = std::move(heard);
        settled_ = std::move(settled);
    }

    // Covers a connection that is let go without ever being started: its ticket still goes back.
    // settle() does nothing if it has run before.
    ~TlsConnection() override { settle(); }

    // Drops a peer that is still in its handshake: its socket closes now, and the handshake
    // (running, or starting once the owner starts the connection) fails the usual way.
    void abandon() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->ready_ || self->closed_) {
                return;
            }
            ErrorCode ignored;
            // Closing the socket is enough. The operation waiting on it completes with an error
            // and goes through fail(), which settles and reports; a connection not yet started
            // gets that error from the wait in begin().
            self->stream_.lowest_layer().close(ignored);
        });
    }

private:
    struct Read {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };

    // Runs once, on the strand. The server waits for the first byte and then shakes hands; the
    // client resolves, connects and then shakes hands. Each step first checks `closed_`, because
    // close() has already reported the end and a late completion must add nothing.
    void begin() {
        if (closed_) {
            return;
        }
        if (server_) {
            // The acceptor gives up a peer that stays silent past its first deadline (the short
            // wait for its ClientHello); TLS starts only once it has said something.
            armDeadline(std::chrono::steady_clock::now() + context_->parameters.handshakeTimeout);
            // Waits until the socket is readable without taking any bytes, so the TLS handshake
            // still reads the ClientHello from its start. A peer that hangs up also makes the
            // socket readable; the handshake then fails.
            stream_.lowest_layer().async_wait(tcp::socket::wait_read,
                                              asio::bind_executor(strand_,
                                                                  [self = shared_from_this()](const ErrorCode& error) {
                if (self->closed_ || self->broken_) {
                    return;
                }
                if (error) {
                    self->fail(error);
                    return;
                }
                // The exchange empties the member before the call, so the handler runs at most
                // once and what it captured is freed afterwards.
                if (auto heard = std::exchange(self->heard_, {})) {
                    heard();
                }
                self->handshake(asio::ssl::stream_base::server);
                                              }));
            return;
        }
        resolver_.async_resolve(
            host_, std::to_string(port_),
            asio::bind_executor(strand_, [self = shared_from_this()](const ErrorCode& error,
                                                                     const tcp::resolver::results_type& results) {
                if (self->closed_) {
                    return;
                }
                if (error) {
                    self->fail(error);
                    return;
                }
                // Tries the resolved endpoints in turn until one accepts; the error seen here
                // means that none did.
                asio::async_connect(self->stream_.lowest_layer(), results,
                                    asio::bind_executor(self->strand_,
                                                        [self](const ErrorCode& connectError, const tcp::endpoint&) {
                if (self->closed_) {
                    return;
                }
                if (connectError) {
                    self->fail(connectError);
                    return;
                }
                ErrorCode ignored;
                // Small messages go out at once instead of being held back to be merged with later
                // ones. A failure costs only delay, so it is ignored.
                self->stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
                self->handshake(asio::ssl::stream_base::client);
                                    }));
            }));
    }

    void armDeadline(std::chrono::steady_clock::time_point when) {
        handshakeDeadline_.expires_at(when);
        // The timer was built on the strand, so its handler runs there without being bound to it.
        handshakeDeadline_.async_wait([self = shared_from_this()](const ErrorCode& error) {
            // `error` is set when the timer was cancelled. The flags are needed as well: a timer
            // that had already expired when cancel() was called still runs its handler without an
            // error.
            if (error || self->ready_ || self->closed_) {
                return;
            }
            // Failing before closing fixes the reported reason as a timeout. The close then aborts
            // the handshake, whose own error finds `broken_` set and is not reported.
            self->fail(asio::error::timed_out);
            // The owner may keep the connection object for a while; the socket goes now.
            ErrorCode ignored;
            self->stream_.lowest_layer().close(ignored);
        });
    }

    // Called from the end of the handshake, fail(), close() and the destructor. Whichever comes
    // first takes the handler out, so the ticket is given back once.
    void settle() {
        if (auto settled = std::exchange(settled_, {})) {
            settled();
        }
    }

    void handshake(asio::ssl::stream_base::handshake_type type) {
        stream_.async_handshake(type, asio::bind_executor(strand_, [self = shared_from_this()](const ErrorCode& error) {
                                    if (self->closed_) {
                                        return;
                                    }
                                    if (error) {
                                        self->fail(error);
                                        return;
                                    }
                                    // Set before the pumps below, which hold back reads and writes
                                    // until it is true. The ready report is posted ahead of them,
                                    // so it reaches the executor before the completion of a
                                    // receive that was queued early.
                                    self->ready_ = true;
                                    self->handshakeDeadline_.cancel();
                                    self->settle();
                                    self->deliver(State::ready, "");
                                    self->pumpReads();
                                    self->pumpWrites();
                                }));
    }

    // The connection can carry nothing more; the owner is told and is expected to cancel.
    void fail(const ErrorCode& error) {
        // Reports at most one failure, and none after close(), when the cancelled state is already
        // on its way.
        if (broken_ || closed_) {
            return;
        }
        broken_ = true;
        settle();
        deliver(State::failed, describe(error));
        failQueuedReads(describe(error));
        // With three messages queued and the first being written, the first stays and the other
        // two go. async_write refers to the front message's memory until it completes, so erasing
        // it here would leave the write reading freed bytes.
        writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
    }

    void close() {
        if (closed_) {
            return;
        }
        // Set before the socket is closed, so that the completions which the closing triggers see
        // it and report no failure on top.
        closed_ = true;
        settle();
        ErrorCode ignored;
        resolver_.cancel();
        handshakeDeadline_.cancel();
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
        failQueuedReads("cancelled");
        // A write in flight keeps its buffer until its completion runs.
        writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
        // Posted after the failed reads, so the owner hears of those first. It also follows an
        // earlier `failed` report, since fail() does not set `closed_`.
        deliver(State::cancelled, "");
    }

    void failQueuedReads(const std::string& error) {
        // The read in flight (the front one while reading) completes on its own.
        while (reads_.size() > (reading_ ? 1u : 0u)) {
            // Entries are taken from the back because the front one may belong to the running
            // read, whose readDone() will still pop it. As a result the newest receive is answered
            // first.
            auto completion = std::move(reads_.back().completion);
            reads_.pop_back();
            post([completion = std::move(completion), error] { completion(std::nullopt, true, error); });
        }
    }

    // Starts the front read unless one is running, as a TLS stream allows one read at a time. It
    // is called whenever that may have changed: a new receive, the end of the handshake, or a
    // finished read.
    void pumpReads() {
        if (reading_ || reads_.empty()) {
            return;
        }
        // Tested before `ready_`, so that a receive on a connection that failed in its handshake
        // is answered at once instead of waiting for a handshake that will not come.
        if (closed_ || broken_ || endOfStream_) {
            failQueuedReads(closed_ ? "cancelled" : "end of stream");
            return;
        }
        if (!ready_) {
            return; // issued before the handshake finished: served once it has
        }
        reading_ = true;
        auto buffer = std::make_shared<std::vector<std::uint8_t>>(reads_.front().maximum);
        // The buffer has room for the maximum, and the read completes once the minimum is there. A
        // receive of 4 to 4 gets exactly 4 bytes; one of 1 to 4096 gets whatever arrives first.
        // The shared pointer in the handler keeps the buffer alive until then.
        asio::async_read(stream_, asio::buffer(*buffer), asio::transfer_at_least(reads_.front().minimum),
                         asio::bind_executor(
                             strand_, [self = shared_from_this(), buffer](const ErrorCode& error, std::size_t count) {
                                 self->readDone(buffer, error, count);
                             }));
    }

    void readDone(const std::shared_ptr<std::vector<std::uint8_t>>& buffer, const ErrorCode& error, std::size_t count) {
        reading_ = false;
        // The front entry is still the one this read was started for: new receives go to the back,
        // and failQueuedReads() spares the front while `reading_` is set.
        auto read = std::move(reads_.front());
        reads_.pop_front();
        buffer->resize(count);
        std::optional<std::vector<std::uint8_t>> data;
        if (count > 0) {
            data = std::move(*buffer);
        }
        std::optional<std::string> failure;
        if (error) {
            // An error ends reading for good, and the pumpReads() below fails the receives still
            // queued. Bytes that came before it are still delivered: with 10 wanted and 6 received
            // before the peer closed, the completion gets 6 bytes, `complete` true and "end of
            // stream". The error does not go through fail(), so the state stays as it was.
            endOfStream_ = true;
            // `closed_` comes first, because our own closing makes the read fail too and should
            // read as a cancellation.
            failure = closed_             ? std::string("cancelled")
                      : endsStream(error) ? std::string("end of stream")
                                          : describe(error);
        }
        post([completion = std::move(read.completion), data = std::move(data), complete = bool(error),
              failure = std::move(failure)]() mutable { completion(std::move(data), complete, failure); });
        pumpReads();
    }

    // Sends one message at a time, since overlapping writes would mix their bytes in the stream.
    // The completion starts the next one, which keeps messages in the order they were queued.
    void pumpWrites() {
        if (writing_ || writes_.empty() || !ready_ || closed_ || broken_) {
            return;
        }
        writing_ = true;
        // The write uses the front message in place. Messages appended meanwhile do not move it,
        // as a deque keeps its elements where they are when it grows at the end.
        asio::async_write(stream_, asio::buffer(writes_.front()),
                          asio::bind_executor(strand_,
                                              [self = shared_from_this()](const ErrorCode& error, std::size_t) {
            self->writing_ = false;
            // Popped even after a failure or close(), both of which left this entry in the queue
            // for its completion.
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
        // The executor is held just for this call and used after the lock is released. If it is
        // gone, `work` is destroyed without running; for a state report that triggers the clean-up
        // in ~Delivery().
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
            // `ran` is still false when the executor dropped the report, or when there was none to
            // take it. Either way nobody is left to hear later states.
            if (!ran || state == State::cancelled) {
                connection->dropHandler();
            }
        }
        void run() {
            ran = true;
            // Copied out so that the mutex is free while the handler runs; the handler may then
            // call setStateHandler() or cancel() on this connection.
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
        // Held by a shared_ptr because std::function needs copyable work and a Delivery cannot be
        // copied. Its destructor runs when the last copy of the work goes, whether or not it was
        // run. shared_from_this() rules out calling this from the connection's destructor.
        auto delivery = std::make_shared<Delivery>(shared_from_this(), state, std::move(error));
        post([delivery] { delivery->run(); });
    }

    void dropHandler() {
        StateHandler dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(handler_);
        // `dropped` goes after the lock is released, with whatever it held.
    }

    // Declared before stream_ and so destroyed after it. It also keeps alive the key that the PSK
    // callbacks reach through the context's raw pointer.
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

    // Strand only, once set (settled_ also from the destructor).
    std::function<void()> heard_;
    std::function<void()> settled_;

    // Strand only.
    bool ready_ = false;
    // Set by fail(): no more sending or receiving, although the socket may still be open until
    // cancel().
    bool broken_ = false;
    bool closed_ = false;
    // Concerns reading alone. Messages can still be sent after the peer has ended its side.
    bool endOfStream_ = false;
    // While this is set the front of `reads_` belongs to the running operation and must not be
    // removed; `writing_` does the same for `writes_`.
    bool reading_ = false;
    bool writing_ = false;
    std::deque<Read> reads_;
    std::deque<std::vector<std::uint8_t>> writes_;
};

// The tablet's port: an Acceptor whose admitted sockets become TLS connections; a connection
// gives its ticket back once its handshake has ended, whichever way.
class TlsListener final : public Listener, public std::enable_shared_from_this<TlsListener> {
public:
    TlsListener(std::shared_ptr<PskContext> context, std::shared_ptr<Acceptor> acceptor)
        : context_(std::move(context)),
          acceptor_(std::move(acceptor)) {}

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
        NetworkThread::post([self = shared_from_this()] {
            // A listener cancelled before it was started stays closed.
            if (self->closed_) {
                return;
            }
            // Posted before the acceptor starts, so the owner hears `ready` ahead of the first
            // connection.
            self->deliver(State::ready, "");
            // The listener owns the acceptor, and the acceptor is given these handlers. Strong
            // references in them would let the two keep each other alive.
            const std::weak_ptr<TlsListener> weak = self;
            Acceptor::Handlers handlers;
            handlers.admitted = [weak](Acceptor::Socket socket, Acceptor::Ticket ticket) {
                if (auto listener = weak.lock()) {
                    listener->accepted(std::move(socket), ticket);
                }
            };
            handlers.drop = [weak](Acceptor::Ticket ticket) {
                if (auto listener = weak.lock()) {
                    listener->drop(ticket);
                }
            };
            handlers.failed = [weak](const std::string& error) {
                if (auto listener = weak.lock()) {
                    // Makes a later cancel() do nothing, so `failed` is then the last state
                    // reported.
                    listener->closed_ = true;
                    listener->deliver(State::failed, error);
                }
            };
            self->acceptor_->start(std::move(handlers));
        });
    }

    void cancel() override {
        NetworkThread::post([self = shared_from_this()] {
            if (self->closed_) {
                return;
            }
            self->closed_ = true;
            self->acceptor_->close();
            self->deliver(State::cancelled, "");
        });
    }

private:
    // Network thread only.
    void accepted(tcp::socket socket, Acceptor::Ticket ticket) {
        auto connection = std::make_shared<TlsConnection>(context_, std::move(socket));
        auto heard = [acceptor = std::weak_ptr(acceptor_), ticket] {
            if (auto a = acceptor.lock()) {
                a->heard(ticket);
            }
        };
        // May run on any thread, as the connection's destructor calls it too, while `pending_`
        // belongs to the network thread; hence the dispatch, which runs at once if already there.
        // The weak reference lets the listener go before its connections do.
        auto settled = [listener = weak_from_this(), ticket] {
            NetworkThread::dispatch([listener, ticket] {
                if (auto self = listener.lock()) {
                    self->acceptor_->release(ticket);
                    self->pending_.erase(ticket);
                }
            });
        };
        // The handlers and the `pending_` entry must be in place before the hand-over: the owner
        // may start the connection on its own thread straight away.
        connection->setPendingHandlers(std::move(heard), std::move(settled));
        // A weak reference, so the table does not keep a connection alive that its owner has let
        // go.
        pending_.emplace(ticket, connection);
        handOver(std::move(connection));
    }

    // Network thread only: a peer still in its handshake that must go.
    void drop(Acceptor::Ticket ticket) {
        const auto found = pending_.find(ticket);
        if (found == pending_.end()) {
            return;
        }
        // The lock fails if the connection has just been destroyed; its socket has gone with it.
        if (auto dropped = found->second.lock()) {
            dropped->abandon();
        }
        pending_.erase(found);
    }

    void handOver(std::shared_ptr<Connection> connection) {
        post([self = shared_from_this(), connection = std::move(connection)] {
            NewConnectionHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->connectionHandler_;
            }
            // With no handler set, or no executor left, the last reference goes with this work.
            // The connection's destructor then closes the socket and gives the ticket back.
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
    std::shared_ptr<Acceptor> acceptor_;

    // Network thread only: the peers still in their handshake.
    std::unordered_map<Acceptor::Ticket, std::weak_ptr<TlsConnection>> pending_;
    // Set by cancel() or by a failed acceptor, whichever comes first; the other then reports
    // nothing.
    bool closed_ = false;

    std::mutex mutex_;
    StateHandler stateHandler_;
    NewConnectionHandler connectionHandler_;
    // Weak: an executor that is gone takes the remaining events with it, and an executor is
    // never released from inside its own thread by a connection it was serving.
    std::weak_ptr<dispatch::Executor> executor_;
    bool started_ = false;
};

} // namespace

// Builds the context and opens the acceptor before returning, so a bad TLS setup or an acceptor
// that cannot be opened comes back as error text, not as a later `failed` state. Accepting begins
// with start().
ListenerResult makeTlsListener(const TlsPskParameters& parameters, std::uint16_t port) {
    std::string failure;
    auto context = makeContext(parameters, true, failure);
    if (!context) {
        return ListenerResult{nullptr, failure};
    }
    const auto& p = context->parameters;
    AcceptorParameters accepting;
    accepting.port = port;
    accepting.maxPending = p.maxPendingHandshakes;
    accepting.maxPendingPerSource = p.maxPendingPerAddress;
    accepting.budget = p.descriptorBudget;
    // The wait for the first byte is never longer than the whole handshake may take: with 10 s for
    // the hello and 5 s for the handshake, it is 5 s.
    accepting.firstByteTimeout = std::min(p.helloTimeout, p.handshakeTimeout);
    accepting.keepaliveIdle = p.keepaliveIdle;
    accepting.keepaliveInterval = p.keepaliveInterval;
    accepting.keepaliveProbes = p.keepaliveProbes;
    accepting.userTimeout = p.userTimeout;
    auto acceptor = Acceptor::open(std::move(accepting), failure);
    if (!acceptor) {
        return ListenerResult{nullptr, failure};
    }
    return ListenerResult{std::make_shared<TlsListener>(std::move(context), std::move(acceptor)), ""};
}

// Returns null if the TLS context cannot be set up, without giving the reason. Resolving and
// connecting wait for start(), so an unknown host or a refused connection shows up later as the
// `failed` state.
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
