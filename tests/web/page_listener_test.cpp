// The sender page's listener over real TLS and real WebSockets: a Boost.Beast client stands in
// for the browser. What the listener hands the receiver is recorded on a real serial queue.

#include "host/web/page_endpoint.h"
#include "host/web/page_listener.h"
#include "host/web/page_protocol.h"
#include "host/web/page_routes.h"
#include "host/web/page_token.h"
#include "support/temp_dir.h"
#include "tests/net/net_test_support.h"
#include "tests/net/socket_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <thread>
#include <mutex>
#include <numeric>

namespace orvane::web {

void PrintTo(const CertificateNames& names, std::ostream* out) {
    *out << "{dns:";
    for (const auto& name : names.dnsNames) {
        *out << " " << name;
    }
    *out << "; ip:";
    for (const auto& address : names.addresses) {
        *out << " " << address;
    }
    *out << "}";
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::uint8_t> testKey() {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{7});
    return key;
}

// The receiver's queue: one thread, in order. Standalone Asio (the project's SerialQueue) and
// Boost.Asio cannot share a translation unit, so this test keeps its own.
class ThreadQueue final : public dispatch::Executor {
public:
    ThreadQueue() : thread_([this] { run(); }) {}
    ~ThreadQueue() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    [[nodiscard]] bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
    [[nodiscard]] std::unique_ptr<dispatch::Timer> schedule(std::chrono::nanoseconds, std::chrono::nanoseconds,
                                                            std::function<void()>) override {
        ADD_FAILURE() << "the listener sets no timers on the queue";
        return nullptr;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) {
                return;
            }
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

// What the receiver would see, in order, and the log lines.
class Recorder final : public SenderInput {
public:
    void senderReady(const std::shared_ptr<Sender>& sender) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(sender->kind(), Sender::Kind::page);
        current_ = sender;
        events_.push_back("ready");
        changed_.notify_all();
    }
    void senderMessage(const Sender& from, Wire::Kind kind, std::vector<std::uint8_t> payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(&from == current_.get() ? "" : "old ") + "message " +
                          std::to_string(static_cast<int>(kind)) + " " + std::string(payload.begin(), payload.end()));
        changed_.notify_all();
    }
    void senderAudio(const Sender& from, audio::AudioPacket packet) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(&from == current_.get() ? "" : "old ") + "audio " +
                          (packet.codec == audio::AudioPacket::Codec::opus ? "opus " : "pcm ") +
                          std::to_string(packet.captureMicros) + " " + std::to_string(packet.sampleRate) + " " +
                          std::string(packet.data.begin(), packet.data.end()));
        changed_.notify_all();
    }
    void senderLink(const Sender& from, SenderLink link) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(&from == current_.get() ? "" : "old ") + "link " + (link.weak ? "weak " : "good ") +
                          std::to_string(link.bitsPerSecond));
        changed_.notify_all();
    }
    void senderEnded(const Sender& from) override {
        std::lock_guard lock(mutex_);
        events_.push_back(&from == current_.get() ? "ended" : "old ended");
        changed_.notify_all();
    }
    void log(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }

    // Waits for the condition on the recorded state; false after 10 s.
    bool waitFor(const std::function<bool(const std::vector<std::string>&, const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(events_, lines_); });
    }
    bool waitForEvent(const std::string& event) {
        return waitFor([&](const auto& events, const auto&) {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    bool waitForLine(const std::string& line) {
        return waitFor(
            [&](const auto&, const auto& lines) { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::shared_ptr<Sender> current() {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> lines_;
    std::shared_ptr<Sender> current_;
};

class PageListenerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(std::function<void(PageListenerParameters&)> adjust) {
        listener_.reset();
        std::string error;
        static const auto certificate = [] {
            std::string failure;
            auto made = makeCertificate(CertificateNames{{"test.local"}, {"127.0.0.1"}}, failure);
            EXPECT_TRUE(made) << failure;
            return *made;
        }();
        PageListenerParameters parameters;
        parameters.pairingKey = testKey();
        parameters.computerName = "テスト机";
        parameters.certificate = certificate;
        parameters.port = 0;
        parameters.handshakeTimeout = 3s;
        parameters.log = [recorder = recorder_](std::string line) { recorder->log(std::move(line)); };
        if (adjust) {
            adjust(parameters);
        }
        listener_ = PageListener::start(std::move(parameters), queue_, recorder_, error);
        ASSERT_TRUE(listener_) << error;
        port_ = listener_->port();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }

    void TearDown() override { listener_.reset(); }

    // A TLS connection to the listener that accepts its self-signed certificate.
    struct Client {
        asio::io_context io;
        asio::ssl::context tls{asio::ssl::context::tls_client};
        std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
        std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
        beast::flat_buffer buffer;

        // From the loopback address `from` (a phone elsewhere on the network).
        explicit Client(std::uint16_t port, const char* from = "127.0.0.1") {
            tls.set_verify_mode(asio::ssl::verify_none);
            stream.emplace(io, tls);
            auto& socket = beast::get_lowest_layer(*stream).socket();
            socket.open(tcp::v4());
            socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
            beast::get_lowest_layer(*stream).expires_after(10s);
            beast::get_lowest_layer(*stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            stream->handshake(asio::ssl::stream_base::client);
        }

        http::response<http::string_body> get(const std::string& method, const std::string& target) {
            http::request<http::empty_body> request(http::string_to_verb(method), target, 11);
            request.set(http::field::host, "127.0.0.1");
            http::write(*stream, request);
            http::response_parser<http::string_body> parser;
            parser.skip(method == "HEAD");
            http::read(*stream, buffer, parser);
            return parser.release();
        }

        // The WebSocket upgrade with this Origin; the error of the handshake, if any.
        boost::system::error_code open(const std::string& host, const std::string& origin,
                                       websocket::response_type* response = nullptr) {
            ws.emplace(std::move(*stream));
            stream.reset();
            ws->binary(true);
            ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
                if (!origin.empty()) {
                    request.set(http::field::origin, origin);
                }
            }));
            boost::system::error_code error;
            websocket::response_type ignored;
            ws->handshake(response != nullptr ? *response : ignored, host, "/ws", error);
            return error;
        }

        std::vector<std::uint8_t> read() {
            buffer.consume(buffer.size());
            ws->read(buffer);
            const auto data = buffer.data();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            return {begin, begin + data.size()};
        }

        // Reads until the peer closes; the close code it gave (or 0 for a dropped connection).
        int closeCode() {
            boost::system::error_code error;
            while (!error) {
                buffer.consume(buffer.size());
                ws->read(buffer, error);
            }
            return error == websocket::error::closed ? static_cast<int>(ws->reason().code) : 0;
        }

        void send(const std::vector<std::uint8_t>& message) { ws->write(asio::buffer(message)); }

        // Reads the challenge and answers it with the given token.
        std::string prove(const std::string& token) {
            const auto challenge = read();
            EXPECT_GE(challenge.size(), 37u);
            const std::span nonce(challenge.data() + 5, 32);
            const auto mac = expectedAnswer(token, nonce);
            std::vector<std::uint8_t> answer(kHandshakeMagic.begin(), kHandshakeMagic.end());
            answer.push_back(kHandshakeVersion);
            answer.insert(answer.end(), mac.begin(), mac.end());
            send(answer);
            return std::string(challenge.begin() + 37, challenge.end());
        }
    };

    std::string origin() const { return "https://" + host_; }

    std::shared_ptr<ThreadQueue> queue_ = std::make_shared<ThreadQueue>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::unique_ptr<PageListener> listener_;
    std::uint16_t port_ = 0;
    std::string host_;
};

TEST_F(PageListenerTest, ServesThePageWithItsPolicyAndNothingElse) {
    Client client(port_);
    auto page = client.get("GET", "/");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(std::string(page["Content-Security-Policy"]), kContentSecurityPolicy);
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
    EXPECT_NE(page.body().find("sender.js"), std::string::npos);

    // The same connection goes on serving: browsers keep it for the page's other files.
    for (const char* path :
         {"/sender.js", "/wire.js", "/annexb.js", "/microphone.js", "/capture-worklet.js", "/style.css", "/icon.svg"}) {
        EXPECT_EQ(client.get("GET", path).result_int(), 200) << path;
    }
    for (const char* path : {"/../../etc/passwd", "/etc/passwd", "/ws", "/secrets", "/index.html/"}) {
        const auto answer = client.get("GET", path);
        EXPECT_EQ(answer.result_int(), 404) << path;
        EXPECT_EQ(answer.body(), "Not Found\n") << path;
        EXPECT_EQ(std::string(answer["Content-Security-Policy"]), kContentSecurityPolicy) << path;
    }
    EXPECT_EQ(client.get("POST", "/").result_int(), 405);
    const auto head = client.get("HEAD", "/sender.js");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_TRUE(head.body().empty());
    EXPECT_TRUE(recorder_->events().empty());
}

// Phones' browsers all speak TLS 1.3, or TLS 1.2 with ECDHE and AEAD; a client that offers only
// the CBC suites or the static-key ones that OpenSSL also knows gets no handshake.
TEST_F(PageListenerTest, SpeaksOnlyTls13OrTls12WithEcdheAndAead) {
    const struct {
        const char* name;
        int version; // the client's highest
        const char* suites;
        bool agrees;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
        {"TLS 1.2, ECDHE-ECDSA with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, ECDHE-ECDSA with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"TLS 1.2, ECDHE-ECDSA with AES-CBC and SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
        {"TLS 1.2, ECDHE-ECDSA with AES-CBC and SHA-256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
        {"TLS 1.2, every CBC suite", TLS1_2_VERSION, "DEFAULT:!AESGCM:!CHACHA20", false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        asio::ssl::context tls{asio::ssl::context::tls_client};
        tls.set_verify_mode(asio::ssl::verify_none);
        SSL_CTX_set_max_proto_version(tls.native_handle(), c.version);
        ASSERT_EQ(SSL_CTX_set_cipher_list(tls.native_handle(), c.suites), 1) << c.name;
        beast::ssl_stream<beast::tcp_stream> stream(io, tls);
        beast::get_lowest_layer(stream).expires_after(10s);
        beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        EXPECT_EQ(!error, c.agrees) << c.name << ": " << error.message();
    }
}

TEST_F(PageListenerTest, AProvenPageIsASenderBothWays) {
    Client client(port_);
    ASSERT_FALSE(client.open(host_, origin()));
    EXPECT_EQ(client.prove(pageToken(testKey())), "テスト机");
    ASSERT_TRUE(recorder_->waitForEvent("ready"));

    // Page to receiver: wire messages and what the page says of its link, in order. Each
    // picture, for the camera or the preview, is acknowledged with the count handled so far
    // once the receiver has taken it; nothing else is.
    client.send(encodeMessage(Wire::Kind::status, std::vector<std::uint8_t>{'o', 'n'}));
    client.send(encodeMessage(Wire::Kind::frame, std::vector<std::uint8_t>{'a', 'u'}));
    client.send(encodeLinkReport({.weak = true, .bitsPerSecond = 812'000}));
    client.send(encodeMessage(Wire::Kind::previewFrame, std::vector<std::uint8_t>{'p', 'v'}));
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 5, 8, 0, 0, 0, 1}));
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 5, 8, 0, 0, 0, 2}));
    ASSERT_TRUE(recorder_->waitForEvent("message 4 pv"));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"ready", "message 2 on", "message 1 au",
                                                             "link weak 812000", "message 4 pv"}));

    // Receiver to page: the demand, as a wire message.
    const std::uint8_t meeting = 1;
    queue_->post([sender = recorder_->current(), meeting] {
        sender->send(encodeMessage(Wire::Kind::demand, std::span(&meeting, 1)));
    });
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 2, 3, 1}));

    // Replaced by another sender: the page is told so, and its end is reported.
    queue_->post([sender = recorder_->current()] { sender->cancel(); });
    EXPECT_EQ(client.closeCode(), 4001);
    ASSERT_TRUE(recorder_->waitForEvent("ended"));
    EXPECT_TRUE(recorder_->lines().empty());
}

// The page's microphone: its packets reach the receiver in order with the pictures, and the
// receiver's word on whether an app records reaches the page.
TEST_F(PageListenerTest, AudioReachesTheReceiverAndTheMicrophoneDemandReachesThePage) {
    Client client(port_);
    ASSERT_FALSE(client.open(host_, origin()));
    client.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));

    queue_->post([sender = recorder_->current()] { sender->sendMicrophoneDemand(true); });
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 2, 7, 1}));

    audio::AudioPacket opus;
    opus.captureMicros = 1'234'567;
    opus.data = {'o', 'p'};
    audio::AudioPacket pcm;
    pcm.codec = audio::AudioPacket::Codec::pcm16;
    pcm.captureMicros = -20'000;
    pcm.sampleRate = 44100;
    pcm.data = {'p', 'c'};
    client.send(encodeAudioMessage(opus));
    client.send(encodeMessage(Wire::Kind::frame, std::vector<std::uint8_t>{'a', 'u'}));
    client.send(encodeAudioMessage(pcm));
    ASSERT_TRUE(recorder_->waitForEvent("audio pcm -20000 44100 pc"));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"ready", "audio opus 1234567 48000 op", "message 1 au",
                                                             "audio pcm -20000 44100 pc"}));
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 5, 8, 0, 0, 0, 1}));

    queue_->post([sender = recorder_->current()] { sender->sendMicrophoneDemand(false); });
    EXPECT_EQ(client.read(), (std::vector<std::uint8_t>{0, 0, 0, 2, 7, 0}));
    EXPECT_TRUE(recorder_->lines().empty());
}

// Refusals are logged per cause, the first at once and then at most one per interval (here
// longer than the test), so that a flood of them leaves the log's history in place.
TEST_F(PageListenerTest, RefusesAForeignOriginOrAWrongTokenAndLogsEachCauseOnce) {
    start([](PageListenerParameters& parameters) { parameters.refusalLogInterval = std::chrono::hours(1); });
    for (const std::string& foreign :
         {std::string("https://evil.example"), std::string("http://") + host_, std::string()}) {
        Client client(port_);
        const auto error = client.open(host_, foreign);
        EXPECT_EQ(error, websocket::error::upgrade_declined) << foreign;
    }
    auto otherKey = testKey();
    otherKey[0] ^= 1;
    for (const auto& token : {pageToken(otherKey), std::string(), std::string("x")}) {
        Client client(port_);
        ASSERT_FALSE(client.open(host_, origin()));
        client.prove(token);
        EXPECT_EQ(client.closeCode(), 1008);
    }
    // Every refusal above was answered, so its line (if any) was posted before the page below
    // got in, and the queue runs posts in order.
    Client good(port_);
    ASSERT_FALSE(good.open(host_, origin()));
    good.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));
    ASSERT_TRUE(recorder_->waitForLine("ブラウザの接続を断りました：トークンが違います"));
    const auto lines = recorder_->lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ブラウザの接続を断りました：ほかのサイトからの接続です（Origin: https://evil.example）",
                         "ブラウザの接続を断りました：トークンが違います"}));
}

TEST_F(PageListenerTest, BadMessagesCloseThatConnectionOnly) {
    // Every cause's line is looked for, so none is held back here.
    start([](PageListenerParameters& parameters) { parameters.refusalLogInterval = std::chrono::milliseconds(0); });
    Client good(port_);
    ASSERT_FALSE(good.open(host_, origin()));
    good.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));

    struct Case {
        const char* name;
        std::function<void(Client&)> send;
        int code;
        std::string line;
    };
    const std::vector<Case> cases =
        {
            {"text",
             [](Client& c) {
        c.ws->text(true);
        c.ws->write(asio::buffer(std::string("hello")));
             },
             1007, "ブラウザの接続を閉じました：テキストのメッセージ"},
            {"length mismatch",
             [](Client& c) {
        c.send({0, 0, 0, 9, 1, 0});
             },
             1007, "ブラウザの接続を閉じました：不正なメッセージ（length does not match）"},
                            {"unknown kind",
                             [](Client& c) {
        c.send({0, 0, 0, 1, 10});
                             },
                             1007, "ブラウザの接続を閉じました：不正なメッセージ（unknown kind）"},
        {"link report of another size", [](Client& c) { c.send({0, 0, 0, 3, 9, 1, 0}); }, 1007,
         "ブラウザの接続を閉じました：不正なメッセージ（link report malformed）"},
        {"too short",
         [](Client& c) {
        c.send({1, 2});
         },
         1007, "ブラウザの接続を閉じました：不正なメッセージ（too short）"},
        {"half a sample",
         [](Client& c) { c.send({0, 0, 0, 16, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0x80, 1, 2, 3}); }, 1007,
         "ブラウザの接続を閉じました：不正なメッセージ（odd PCM byte count）"},
        {"audio of many packets",
         [](Client& c) {
        audio::AudioPacket big;
        big.data.resize(kMaxAudioPayloadBytes);
        c.send(encodeAudioMessage(big));
         },
         1007, "ブラウザの接続を閉じました：不正なメッセージ（audio packet too long）"},
        {"over the wire's limit",
         [](Client& c) {
        std::vector<std::uint8_t> huge(kMaxPageMessageBytes + 1, 0);
        boost::system::error_code ignored;
        c.ws->write(asio::buffer(huge), ignored);
         },
         1009, "ブラウザの接続を閉じました：大きすぎるメッセージ"},
        };
    for (const auto& c : cases) {
        Client bad(port_);
        ASSERT_FALSE(bad.open(host_, origin())) << c.name;
        bad.prove(pageToken(testKey()));
        c.send(bad);
        EXPECT_EQ(bad.closeCode(), c.code) << c.name;
        ASSERT_TRUE(recorder_->waitForLine(c.line)) << c.name;
    }
    // Each bad one was logged once; the first page never noticed.
    const auto lines = recorder_->lines();
    EXPECT_EQ(lines.size(), cases.size());
    good.send(encodeMessage(Wire::Kind::status, std::vector<std::uint8_t>{'s', 't', 'i', 'l', 'l'}));
    // (Each bad page was proven, so the good one is no longer the newest here.)
    ASSERT_TRUE(recorder_->waitForEvent("old message 2 still"));
}

// An address past its cap is refused at once (the newest go); a proven page is no longer pending,
// so it neither counts against its address nor is ever dropped for newer connections.
TEST_F(PageListenerTest, PendingConnectionsAreCappedPerAddressAndAProvenPageIsNoLongerPending) {
    start([](PageListenerParameters& p) {
        p.maxPendingPerAddress = 2;
        p.handshakeTimeout = 60s;
    });
    std::vector<std::unique_ptr<test::IdlePeer>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<test::IdlePeer>("127.0.0.1", port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(test::eventually([&] { return idle[2]->droppedByServer(); }));
    ASSERT_TRUE(test::eventually([&] { return test::serverCounts(port_).sockets == 2; }));
    EXPECT_FALSE(idle[0]->droppedByServer());
    EXPECT_FALSE(idle[1]->droppedByServer());

    Client page(port_, "127.0.0.2");
    ASSERT_FALSE(page.open(host_, origin()));
    page.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));
    // The page's address may again hold two pending connections, and no more.
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test::IdlePeer>("127.0.0.2", port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(test::eventually([&] { return idle[5]->droppedByServer() && idle[6]->droppedByServer(); }));
    ASSERT_TRUE(test::eventually([&] { return test::serverCounts(port_).sockets == 5; }));
    EXPECT_FALSE(idle[3]->droppedByServer());
    EXPECT_FALSE(idle[4]->droppedByServer());
    page.send(encodeMessage(Wire::Kind::status, std::vector<std::uint8_t>{'o', 'k'}));
    ASSERT_TRUE(recorder_->waitForEvent("message 2 ok"));
}

// A small table (12 pending, 4 from one address) makes a flood of a few addresses enough to fill it.
class PageListenerFloodTest : public PageListenerTest {
protected:
    void SetUp() override {
        start([](PageListenerParameters& p) {
            p.maxPending = 12;
            p.maxPendingPerAddress = 4;
            p.handshakeTimeout = 60s;
        });
    }

    static std::size_t dropped(const std::vector<std::unique_ptr<test::IdlePeer>>& peers) {
        return static_cast<std::size_t>(
            std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->droppedByServer(); }));
    }

    // A phone on another address opens the page's socket and proves the token; true once the
    // receiver has it as a sender.
    bool pageGetsIn(Client& page) {
        const auto readyBefore = readyCount();
        if (page.open(host_, origin())) {
            return false;
        }
        page.prove(pageToken(testKey()));
        return recorder_->waitFor([&](const auto& events, const auto&) {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), "ready")) > readyBefore;
        });
    }

    std::size_t readyCount() {
        const auto events = recorder_->events();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), "ready"));
    }
};

// Idle connections that never start TLS cannot fill the listener: one address past its cap is
// refused at once (the newest go), many addresses past the total lose their oldest, and a page
// from an address of its own still gets in.
TEST_F(PageListenerFloodTest, IdleConnectionsAreCappedPerAddressAndInAllAndThePageGetsIn) {
    for (const auto& c : test::idleFloodCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<test::IdlePeer>> peers;
        for (const char* source : c.sources) {
            peers.push_back(std::make_unique<test::IdlePeer>(source, port_));
            ASSERT_TRUE(peers.back()->connected());
        }
        ASSERT_TRUE(test::eventually([&] { return dropped(peers) == peers.size() - c.kept; }))
            << dropped(peers) << " of " << peers.size() << " dropped";
        ASSERT_TRUE(test::eventually([&] { return test::serverCounts(port_).sockets == c.kept; }));
        for (std::size_t i = 0; i < peers.size(); ++i) {
            EXPECT_EQ(peers[i]->droppedByServer(), c.gone(i)) << "peer " << i;
        }
        {
            Client page(port_, "127.0.0.1");
            EXPECT_TRUE(pageGetsIn(page));
        }
        // The next case starts from an empty table.
        peers.clear();
        ASSERT_TRUE(test::eventually([&] { return test::serverCounts(port_).sockets == 0; }));
    }
}

// Four addresses want 16 places of the 12 and open again at once whatever the listener closes,
// so the table is fought over all the time, before the phone comes and for as long as it proves
// itself. Its address holds fewer than the flood's, so the flood's own connections give way,
// never the phone's, however many of them come and go meanwhile.
TEST_F(PageListenerFloodTest, APageGetsInWhileAFloodChurnsThroughTheTable) {
    std::vector<std::string> sources;
    for (const char* address : {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.4"}) {
        sources.insert(sources.end(), 4, address);
    }
    test::ChurningFlood flood(sources, port_);
    ASSERT_TRUE(test::eventually([&] { return flood.closed() >= 16 && test::serverCounts(port_).sockets == 12; }));

    Client page(port_, "127.0.0.1");
    // The page's connection is in the table now (its TLS handshake is done): three times the
    // table's worth of the flood's connections are closed and opened again before it goes on.
    const auto closedBefore = flood.closed();
    ASSERT_TRUE(test::eventually([&] { return flood.closed() >= closedBefore + 36; }))
        << flood.closed() - closedBefore << " closed";
    EXPECT_TRUE(pageGetsIn(page));
}

TEST_F(PageListenerTest, ASilentPeerIsDroppedAtTheDeadline) {
    start([](PageListenerParameters& p) { p.handshakeTimeout = 300ms; });
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::array<char, 1> byte{};
    boost::system::error_code error;
    silent.read_some(asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
}

TEST_F(PageListenerTest, EndingTheListenerEndsItsPages) {
    Client client(port_);
    ASSERT_FALSE(client.open(host_, origin()));
    client.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));
    listener_.reset();
    EXPECT_EQ(client.closeCode(), 0);
    ASSERT_TRUE(recorder_->waitForEvent("ended"));
}

// The names in the certificate that the server showed this connection.
CertificateNames peerNames(beast::ssl_stream<beast::tcp_stream>& stream) {
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(stream.native_handle()), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!peer || !bio || PEM_write_bio_X509(bio.get(), peer.get()) != 1) {
        ADD_FAILURE() << "no peer certificate";
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return certificateNames(std::string(data, static_cast<std::size_t>(length))).value_or(CertificateNames{});
}

std::string storedCertificate(const std::filesystem::path& path) {
    std::ifstream file(path);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const auto begin = text.find("-----BEGIN CERTIFICATE");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// The page's listener with its certificate and link, following the addresses it is given.
class PageEndpointTest : public PageListenerTest {
protected:
    void SetUp() override {}
    void TearDown() override { endpoint_.reset(); }

    void startEndpoint(std::function<NetworkAddresses()> readAddresses,
                       std::optional<net::AddressWatch::Options> watch = std::nullopt) {
        PageEndpoint::Options options;
        options.listener.pairingKey = testKey();
        options.listener.computerName = "desk";
        options.listener.port = 0;
        options.listener.log = [recorder = recorder_](std::string line) { recorder->log(std::move(line)); };
        options.certificatePath = certificatePath_;
        options.readAddresses = std::move(readAddresses);
        options.watch = watch;
        // Recorded among the log lines, so that a test can wait for a link as for a line.
        options.linkChanged = [recorder = recorder_](const std::optional<std::string>& link) {
            recorder->log("link " + link.value_or("none"));
        };
        std::string error;
        endpoint_ = PageEndpoint::start(std::move(options), queue_, recorder_, error);
        ASSERT_TRUE(endpoint_) << error;
        port_ = endpoint_->port();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }

    std::string linkTo(const std::string& address) const {
        return "https://" + address + ":" + std::to_string(port_) + "/#" + pageToken(testKey());
    }

    test::TempDir dir_;
    std::filesystem::path certificatePath_ = dir_ / "secrets" / kCertificateFileName;
    std::unique_ptr<PageEndpoint> endpoint_;
};

TEST_F(PageEndpointTest, ANewNetworkGetsANewCertificateForNewConnectionsAndANewLink) {
    std::mutex mutex;
    NetworkAddresses seen{{"192.168.1.5"}, "192.168.1.5"};
    const auto setSeen = [&](NetworkAddresses addresses) {
        std::lock_guard lock(mutex);
        seen = std::move(addresses);
    };
    startEndpoint([&] {
        std::lock_guard lock(mutex);
        return seen;
    });
    EXPECT_EQ(endpoint_->link(), linkTo("192.168.1.5"));
    const CertificateNames home{{"desk.local"}, {"192.168.1.5"}};
    Client connected(port_);
    EXPECT_EQ(peerNames(*connected.stream), home);
    ASSERT_FALSE(connected.open(host_, origin()));
    connected.prove(pageToken(testKey()));
    ASSERT_TRUE(recorder_->waitForEvent("ready"));

    // Nothing changed: nothing is made and no link is reported.
    endpoint_->refresh();
    {
        Client again(port_);
        EXPECT_EQ(peerNames(*again.stream), home);
    }

    // Another network: the new names serve the next connection, are stored privately, and the
    // link names the new default route's address.
    setSeen({{"10.0.0.7", "fd00::7"}, "10.0.0.7"});
    endpoint_->refresh();
    const CertificateNames office{{"desk.local"}, {"10.0.0.7", "fd00::7"}};
    EXPECT_EQ(endpoint_->link(), linkTo("10.0.0.7"));
    Client later(port_);
    EXPECT_EQ(peerNames(*later.stream), office);
    EXPECT_EQ(certificateNames(storedCertificate(certificatePath_)), office);
    struct stat info {};
    ASSERT_EQ(::stat(certificatePath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(recorder_->waitForLine("link " + linkTo("10.0.0.7")));
    ASSERT_TRUE(recorder_->waitForLine("ブラウザ用の証明書を作りました（names changed）"));

    // The page that was streaming before the move goes on, on its own connection.
    const std::uint8_t meeting = 1;
    queue_->post([sender = recorder_->current(), meeting] {
        sender->send(encodeMessage(Wire::Kind::demand, std::span(&meeting, 1)));
    });
    EXPECT_EQ(connected.read(), (std::vector<std::uint8_t>{0, 0, 0, 2, 3, 1}));

    // Off every network: no link, and the certificate the browser accepted is kept for the
    // way back.
    setSeen({{}, std::nullopt});
    endpoint_->refresh();
    EXPECT_EQ(endpoint_->link(), std::nullopt);
    ASSERT_TRUE(recorder_->waitForLine("link none"));
    Client offline(port_);
    EXPECT_EQ(peerNames(*offline.stream), office);

    const auto lines = recorder_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ブラウザ用の証明書を作りました"), 1) << "the first start only";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("link "); }), 2);
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"ready"}));
}

// The whole path with the kernel's own notices: in a network namespace of the test's own
// (in_network_namespace.sh), an interface comes up with an address and a default route, then
// moves to another network, as a laptop does.
TEST_F(PageEndpointTest, FollowsTheKernelsAddressesAndRoutes) {
    if (std::getenv("ORVANE_TEST_OWN_NETNS") == nullptr) {
        GTEST_SKIP() << "runs in a network namespace of its own (page_endpoint_in_namespace)";
    }
    const auto run = [](const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; };
    if (!run("ip link add veth0 type veth peer name veth1")) {
        GTEST_SKIP() << "no veth interfaces here";
    }
    startEndpoint(nullptr, net::AddressWatch::Options{std::chrono::milliseconds(200), std::chrono::seconds(10)});
    EXPECT_EQ(endpoint_->link(), std::nullopt);
    {
        Client first(port_);
        EXPECT_EQ(peerNames(*first.stream), (CertificateNames{{"desk.local"}, {}}));
    }

    ASSERT_TRUE(run("ip addr add 10.77.0.2/24 dev veth0 && ip link set veth1 up && ip link set veth0 up && "
                    "ip route add default via 10.77.0.1 dev veth0"));
    ASSERT_TRUE(recorder_->waitForLine("link " + linkTo("10.77.0.2")));
    {
        Client home(port_);
        EXPECT_EQ(peerNames(*home.stream), (CertificateNames{{"desk.local"}, {"10.77.0.2"}}));
    }

    ASSERT_TRUE(run("ip addr del 10.77.0.2/24 dev veth0 && ip addr add 10.88.0.3/24 dev veth0 && "
                    "ip route add default via 10.88.0.1 dev veth0"));
    ASSERT_TRUE(recorder_->waitForLine("link " + linkTo("10.88.0.3")));
    Client office(port_);
    EXPECT_EQ(peerNames(*office.stream), (CertificateNames{{"desk.local"}, {"10.88.0.3"}}));
    EXPECT_EQ(certificateNames(storedCertificate(certificatePath_)), (CertificateNames{{"desk.local"}, {"10.88.0.3"}}));
}

} // namespace
} // namespace orvane::web
