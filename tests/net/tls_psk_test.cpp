#include "net_test_support.h"
#include "raw_tls_client.h"
#include "socket_probe.h"

#include "platform/dispatch/serial_queue.h"
#include "platform/net/tls_psk.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <future>
#include <map>

namespace orvane::net {
namespace {

using test::eventually;
using test::IdlePeer;

std::vector<std::uint8_t> randomKey() {
    std::vector<std::uint8_t> key(32);
    EXPECT_EQ(::getrandom(key.data(), key.size(), 0), 32);
    return key;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// What one side of a connection saw, written on the executor and read by the test thread.
struct Observed {
    std::mutex mutex;
    std::vector<Connection::State> states;
    std::vector<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> reads;

    std::vector<Connection::State> stateList() {
        std::lock_guard lock(mutex);
        return states;
    }
    bool has(Connection::State state) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    std::size_t readCount() {
        std::lock_guard lock(mutex);
        return reads.size();
    }
    std::pair<std::vector<std::uint8_t>, std::optional<std::string>> read(std::size_t index) {
        std::lock_guard lock(mutex);
        return reads.at(index);
    }
};

void watch(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Observed>& observed,
           std::function<void()> onReady = {}) {
    connection->setStateHandler([observed, onReady](Connection::State state, const std::string&) {
        {
            std::lock_guard lock(observed->mutex);
            observed->states.push_back(state);
        }
        if (state == Connection::State::ready && onReady) {
            onReady();
        }
    });
}

void receiveInto(const std::shared_ptr<Connection>& connection, std::size_t count,
                 const std::shared_ptr<Observed>& observed) {
    connection->receive(
        count, count,
        [observed](std::optional<std::vector<std::uint8_t>> data, bool, std::optional<std::string> error) {
        std::lock_guard lock(observed->mutex);
        observed->reads.emplace_back(data.value_or(std::vector<std::uint8_t>{}), error);
        });
}

// A real listener on a free port whose accepted connections are recorded in arrival order.
class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = randomKey();
        port_ = test::freePort();
        TlsPskParameters parameters{key_, "pelix"};
        parameters.handshakeTimeout = handshakeTimeout_;
        if (adjust_) {
            adjust_(parameters);
        }
        auto result = makeTlsListener(parameters, port_);
        ASSERT_TRUE(result.listener) << result.error;
        listener_ = result.listener;
        listener_->setStateHandler([this](Listener::State state, const std::string&) {
            std::lock_guard lock(mutex_);
            listenerStates_.push_back(state);
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            auto observed = std::make_shared<Observed>();
            std::weak_ptr<Connection> weak = connection;
            watch(connection, observed, [this, weak] {
                auto action = readyAction();
                if (auto strong = weak.lock(); strong && action) {
                    action(strong);
                }
            });
            {
                std::lock_guard lock(mutex_);
                accepted_.emplace_back(connection, observed);
            }
            connection->start(queue_);
        });
        listener_->start(queue_);
    }

    // The handlers point at this fixture: remove them, and wait until none can be running.
    void TearDown() override {
        listener_->setStateHandler({});
        listener_->setNewConnectionHandler({});
        listener_->cancel();
        {
            std::lock_guard lock(mutex_);
            for (auto& [connection, observed] : accepted_) {
                connection->setStateHandler({});
                connection->cancel();
            }
        }
        std::promise<void> done;
        queue_->post([&done] { done.set_value(); });
        done.get_future().wait();
    }

    using ReadyAction = std::function<void(const std::shared_ptr<Connection>&)>;
    void onReady(ReadyAction action) {
        std::lock_guard lock(mutex_);
        onReady_ = std::move(action);
    }
    ReadyAction readyAction() {
        std::lock_guard lock(mutex_);
        return onReady_;
    }

    // Waits until the server's sockets have received `received` bytes in all and hold none that
    // the server has not read.
    bool serverTookEverything(std::uint64_t received) {
        return eventually([&] {
            const auto counts = test::serverCounts(port_);
            return counts.received >= received && counts.unread == 0;
        });
    }

    std::size_t acceptedCount() {
        std::lock_guard lock(mutex_);
        return accepted_.size();
    }
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Observed>> accepted(std::size_t index) {
        std::lock_guard lock(mutex_);
        return accepted_.at(index);
    }

    std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>("test.net");
    std::chrono::milliseconds handshakeTimeout_{10000};
    std::function<void(TlsPskParameters&)> adjust_;
    std::vector<std::uint8_t> key_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Listener> listener_;
    ReadyAction onReady_;

    std::mutex mutex_;
    std::vector<Listener::State> listenerStates_;
    std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Observed>>> accepted_;
};

TEST_F(TlsServerTest, OpensslClientWithTheKeyExchangesExactSizedMessages) {
    const std::vector<std::uint8_t> greeting = {0x00, 0x00, 0x00, 0x02, 0x03, 0x00};
    onReady([&](const std::shared_ptr<Connection>& connection) { connection->send(greeting); });
    test::ChildProcess client(test::sClient(port_, test::hexText(key_)));

    EXPECT_EQ(client.read(greeting.size()), greeting);
    ASSERT_EQ(acceptedCount(), 1u);
    const auto entry = accepted(0);
    const auto connection = entry.first;
    const auto observed = entry.second;
    EXPECT_EQ(observed->stateList(), std::vector{Connection::State::ready});
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(listenerStates_, std::vector{Listener::State::ready});
    }

    // A receive of n completes with exactly n bytes, however they were cut on the way. The
    // server has taken the first part off its socket before the rest is sent, so a receive
    // that ended early would end with "abc".
    const auto before = test::serverCounts(port_).received;
    receiveInto(connection, 7, observed);
    client.write(bytesOf("abc"));
    ASSERT_TRUE(serverTookEverything(before + test::gcmRecordSize(3)));
    client.write(bytesOf("defgh"));
    ASSERT_TRUE(eventually([&] { return observed->readCount() == 1; }));
    EXPECT_EQ(observed->read(0).first, bytesOf("abcdefg"));
    EXPECT_FALSE(observed->read(0).second);

    // At the end of the stream the pending receive completes with what is left and an error.
    receiveInto(connection, 4, observed);
    client.closeStdin();
    ASSERT_TRUE(eventually([&] { return observed->readCount() == 2; }));
    EXPECT_EQ(observed->read(1).first, bytesOf("h"));
    EXPECT_TRUE(observed->read(1).second);
    receiveInto(connection, 4, observed);
    ASSERT_TRUE(eventually([&] { return observed->readCount() == 3; }));
    EXPECT_TRUE(observed->read(2).first.empty());
    EXPECT_TRUE(observed->read(2).second);

    connection->cancel();
    connection->cancel();
    // A receive issued after the cancels is answered after every report they caused.
    receiveInto(connection, 1, observed);
    ASSERT_TRUE(eventually([&] { return observed->readCount() == 4; }));
    EXPECT_EQ(observed->stateList(), (std::vector{Connection::State::ready, Connection::State::cancelled}));
}

TEST_F(TlsServerTest, HandshakeFailsForEveryPeerThatDoesNotMatchExactly) {
    auto changed = key_;
    changed[17] ^= 0x01;
    const std::string keyHex = test::hexText(key_);
    const std::vector<std::uint8_t> hexAsKey(keyHex.begin(), keyHex.end());
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"one key byte changed", test::sClient(port_, test::hexText(changed))},
        {"identity in upper case", test::sClient(port_, keyHex, "PELIX")},
        {"identity with one letter more", test::sClient(port_, keyHex, "pelixx")},
        {"TLS 1.3 only", test::sClient(port_, keyHex, "pelix", {"-tls1_3"})},
        {"another PSK suite", test::sClient(port_, keyHex, "pelix", {"-tls1_2", "-cipher", "PSK-AES256-GCM-SHA384"})},
        {"CBC PSK suite", test::sClient(port_, keyHex, "pelix", {"-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256"})},
        {"TLS 1.1", test::sClient(port_, keyHex, "pelix", {"-tls1_1", "-cipher", "PSK-AES128-CBC-SHA:@SECLEVEL=0"})},
        {"the link's hex text as key", test::sClient(port_, test::hexText(hexAsKey))},
    };
    onReady([](const std::shared_ptr<Connection>& connection) {
        connection->send({0x00, 0x00, 0x00, 0x02, 0x03, 0x00});
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        test::ChildProcess client(cases[i].arguments);
        EXPECT_TRUE(client.readAll().empty());
        EXPECT_NE(client.wait(), 0);
        ASSERT_TRUE(
            eventually([&] { return acceptedCount() == i + 1 && accepted(i).second->has(Connection::State::failed); }));
        EXPECT_FALSE(accepted(i).second->has(Connection::State::ready));
    }
}

TEST_F(TlsServerTest, TheIdentityIsComparedByteForByteIncludingItsLength) {
    struct Case {
        std::string identity;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"pelix", true},
        {std::string("pelix\0", 6), false},
        {std::string("pel\0ix", 6), false},
        {"PELIX", false},
        {"Pelix", false},
        {"pelixx", false},
        {"peli", false},
        {"", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(test::hexText(std::vector<std::uint8_t>(entry.identity.begin(), entry.identity.end())));
        test::RawTlsClient client(port_);
        const auto alert = client.attempt(entry.identity);
        ASSERT_TRUE(alert);
        if (entry.accepted) {
            EXPECT_NE(*alert, test::kAlertUnknownPskIdentity); // got past the identity, failed at Finished
        } else {
            EXPECT_EQ(*alert, test::kAlertUnknownPskIdentity);
        }
    }
}

TEST_F(TlsServerTest, ABusyPortIsReportedWithItsDescription) {
    const auto second = makeTlsListener(TlsPskParameters{key_, "pelix"}, port_);
    EXPECT_FALSE(second.listener);
    EXPECT_EQ(second.error, "Address already in use");
}

TEST_F(TlsServerTest, OwnClientTalksBothWaysOverIPv4AndIPv6) {
    onReady([](const std::shared_ptr<Connection>& connection) { connection->send({'h', 'i'}); });
    std::size_t index = 0;
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto client = makeTlsClientConnection(host, port_, TlsPskParameters{key_, "pelix"});
        ASSERT_TRUE(client);
        auto seen = std::make_shared<Observed>();
        watch(client, seen);
        client->start(queue_);
        receiveInto(client, 2, seen);
        ASSERT_TRUE(eventually([&] { return seen->readCount() == 1; }));
        EXPECT_EQ(seen->read(0).first, bytesOf("hi"));
        EXPECT_EQ(seen->stateList(), std::vector{Connection::State::ready});

        const auto entry = accepted(index++);
        const auto server = entry.first;
        const auto observed = entry.second;
        receiveInto(server, 5, observed);
        client->send(bytesOf("he"));
        client->send(bytesOf("llo"));
        ASSERT_TRUE(eventually([&] { return observed->readCount() == 1; }));
        EXPECT_EQ(observed->read(0).first, bytesOf("hello"));

        // The client leaves in the middle of a message: the server gets the part and an error.
        const auto before = test::serverCounts(port_).received;
        receiveInto(server, 4, observed);
        client->send(bytesOf("ab"));
        ASSERT_TRUE(serverTookEverything(before + test::gcmRecordSize(2)));
        client->cancel();
        ASSERT_TRUE(eventually([&] { return observed->readCount() == 2; }));
        EXPECT_EQ(observed->read(1).first, bytesOf("ab"));
        EXPECT_TRUE(observed->read(1).second);
        ASSERT_TRUE(eventually([&] { return seen->has(Connection::State::cancelled); }));
    }
}

TEST_F(TlsServerTest, OwnClientWithAnotherKeyFailsOnBothSides) {
    auto other = key_;
    other[0] ^= 0x80;
    auto client = makeTlsClientConnection("127.0.0.1", port_, TlsPskParameters{other, "pelix"});
    auto seen = std::make_shared<Observed>();
    watch(client, seen);
    client->start(queue_);
    ASSERT_TRUE(eventually([&] { return seen->has(Connection::State::failed); }));
    ASSERT_TRUE(eventually([&] { return acceptedCount() == 1 && accepted(0).second->has(Connection::State::failed); }));
    EXPECT_FALSE(seen->has(Connection::State::ready));
}

TEST_F(TlsServerTest, CancelEndsPendingAndLaterReceivesAndReportsCancelledOnce) {
    auto client = makeTlsClientConnection("127.0.0.1", port_, TlsPskParameters{key_, "pelix"});
    auto seen = std::make_shared<Observed>();
    watch(client, seen);
    client->start(queue_);
    ASSERT_TRUE(eventually([&] { return seen->has(Connection::State::ready); }));
    receiveInto(client, 4, seen);
    receiveInto(client, 4, seen);
    client->cancel();
    client->cancel();
    receiveInto(client, 4, seen);
    client->send(bytesOf("late"));
    ASSERT_TRUE(eventually([&] { return seen->readCount() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(seen->read(i).first.empty());
        EXPECT_TRUE(seen->read(i).second);
    }
    client->cancel();
    // Answered after anything that the third cancel could still report.
    receiveInto(client, 4, seen);
    ASSERT_TRUE(eventually([&] { return seen->readCount() == 4; }));
    EXPECT_EQ(seen->stateList(), (std::vector{Connection::State::ready, Connection::State::cancelled}));
}

class TlsServerDeadlineTest : public TlsServerTest {
protected:
    TlsServerDeadlineTest() { handshakeTimeout_ = std::chrono::milliseconds(300); }
};

// A peer that connects and then stalls before finishing its handshake is failed and its socket
// closed; one that finishes in time keeps its connection past the deadline.
TEST_F(TlsServerDeadlineTest, StalledHandshakesAreClosedAndFinishedOnesStay) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> sent;
    } cases[] = {{"silent", {}}, {"half a ClientHello record", {0x16, 0x03, 0x01, 0x00, 0x80, 0x01}}};
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = test::connectToLoopback(port_);
        ASSERT_GE(fd, 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        }
        ASSERT_TRUE(eventually([&] { return acceptedCount() == index + 1; }));
        const auto observed = accepted(index++).second;
        ASSERT_TRUE(eventually([&] { return observed->has(Connection::State::failed); }));
        EXPECT_FALSE(observed->has(Connection::State::ready));
        // The server's end is gone: the peer reads the end of the stream (or a reset).
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }

    auto client = makeTlsClientConnection("127.0.0.1", port_, TlsPskParameters{key_, "pelix"});
    auto seen = std::make_shared<Observed>();
    watch(client, seen);
    client->start(queue_);
    ASSERT_TRUE(eventually([&] { return seen->has(Connection::State::ready); }));
    ASSERT_TRUE(eventually([&] { return acceptedCount() == index + 1; }));
    const auto server = accepted(index).second;
    ASSERT_TRUE(eventually([&] { return server->has(Connection::State::ready); }));
    // A silent peer accepted after it: once that one's deadline has failed it, the finished
    // connection's deadline has passed too, and a failure of it would have been reported first.
    const int late = test::connectToLoopback(port_);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(eventually([&] { return acceptedCount() == index + 2; }));
    const auto stalled = accepted(index + 1).second;
    ASSERT_TRUE(eventually([&] { return stalled->has(Connection::State::failed); }));
    EXPECT_EQ(server->stateList(), std::vector{Connection::State::ready});
    ::close(late);
    client->cancel();
}

class TlsServerFloodTest : public TlsServerTest {
protected:
    TlsServerFloodTest() {
        adjust_ = [](TlsPskParameters& p) {
            p.maxPendingHandshakes = 12;
            p.maxPendingPerAddress = 4;
        };
    }
    std::size_t dropped(const std::vector<std::unique_ptr<IdlePeer>>& peers) {
        return static_cast<std::size_t>(
            std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->droppedByServer(); }));
    }
    // The paired tablet, connecting with the key while the flood holds its sockets.
    bool tabletGetsIn() {
        auto client = makeTlsClientConnection("127.0.0.1", port_, TlsPskParameters{key_, "pelix"});
        auto seen = std::make_shared<Observed>();
        watch(client, seen);
        client->start(queue_);
        const bool ready =
            eventually([&] { return seen->has(Connection::State::ready) || seen->has(Connection::State::failed); }) &&
            seen->has(Connection::State::ready);
        client->setStateHandler({});
        client->cancel();
        return ready;
    }
};

// Idle connections that never start a handshake cannot fill the listener: one address past its
// cap is refused at once (the newest go), many addresses past the total lose their oldest, and
// the tablet still gets in from an address of its own.
TEST_F(TlsServerFloodTest, IdleConnectionsAreCappedPerAddressAndInAllAndTheTabletGetsIn) {
    for (const auto& c : test::idleFloodCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t before = acceptedCount();
        std::vector<std::unique_ptr<IdlePeer>> peers;
        for (const char* source : c.sources) {
            peers.push_back(std::make_unique<IdlePeer>(source, port_));
            ASSERT_TRUE(peers.back()->connected());
        }
        ASSERT_TRUE(eventually([&] { return dropped(peers) == peers.size() - c.kept; }))
            << dropped(peers) << " of " << peers.size() << " dropped";
        // Refused peers never reach the owner: no TLS state, no report. The reports of the
        // admitted come on the owner's queue, after the listener's own work.
        const std::size_t reported = before + (c.newestGo ? c.kept : peers.size());
        ASSERT_TRUE(eventually([&] { return acceptedCount() >= reported; })) << acceptedCount();
        EXPECT_EQ(acceptedCount(), reported);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            EXPECT_EQ(peers[i]->droppedByServer(), c.gone(i)) << "peer " << i;
        }
        EXPECT_TRUE(tabletGetsIn());
    }
}

// With the table full, the address that holds the most pending peers loses one, not whoever came
// first: a flood cannot push out the single attempt of another address.
TEST_F(TlsServerFloodTest, AFullTableDropsFromTheBusiestAddress) {
    std::vector<std::unique_ptr<IdlePeer>> peers;
    // 8 addresses with one peer each, the oldest of all among them, then one address with 4.
    for (int i = 1; i <= 8; ++i) {
        peers.push_back(std::make_unique<IdlePeer>(("127.0.2." + std::to_string(i)).c_str(), port_));
        ASSERT_TRUE(peers.back()->connected());
    }
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<IdlePeer>("127.0.3.1", port_));
        ASSERT_TRUE(peers.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return acceptedCount() == 12; }));
    // Two newcomers from fresh addresses: each pushes out one of the busy address's peers.
    for (const char* source : {"127.0.4.1", "127.0.4.2"}) {
        peers.push_back(std::make_unique<IdlePeer>(source, port_));
        ASSERT_TRUE(peers.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return dropped(peers) == 2; }));
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(peers[i]->droppedByServer(), i == 8 || i == 9) << "peer " << i;
    }
}

TEST(TlsAdmission, TheTotalStaysWellBelowTheDescriptorLimit) {
    const struct {
        std::size_t configured, descriptors, expected;
    } cases[] = {
        {2048, 1024, 768},    // a quarter of the usual soft limit stays free
        {2048, 524288, 2048}, // the figure itself under a raised limit
        {12, 1024, 12},       // a smaller figure of its own is kept
        {0, 4096, 3072},      // no figure: the descriptors decide
        {2048, 100, 16},      // a tiny limit still takes a few peers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admissionLimit(c.configured, c.descriptors), c.expected) << c.configured << " at " << c.descriptors;
    }
}

class TlsServerHelloTest : public TlsServerTest {
protected:
    TlsServerHelloTest() {
        adjust_ = [](TlsPskParameters& p) { p.helloTimeout = std::chrono::milliseconds(300); };
    }
};

// A peer that says nothing is given up after the short wait for its first byte; one that has
// begun its ClientHello gets the whole handshake time.
TEST_F(TlsServerHelloTest, SilentPeersAreGivenUpSoonerThanOnesThatSpoke) {
    const int speaking = test::connectToLoopback(port_);
    ASSERT_GE(speaking, 0);
    const std::vector<std::uint8_t> half{0x16, 0x03, 0x01, 0x00, 0x80, 0x01};
    ASSERT_EQ(::send(speaking, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    ASSERT_TRUE(eventually([&] { return acceptedCount() == 1; }));
    ASSERT_TRUE(serverTookEverything(half.size()));
    const int silent = test::connectToLoopback(port_);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(eventually([&] { return acceptedCount() == 2; }));
    ASSERT_TRUE(eventually([&] { return accepted(1).second->has(Connection::State::failed); }));
    // The speaking peer came first: its hello deadline, had it one still, has passed too.
    EXPECT_TRUE(accepted(0).second->stateList().empty());
    ::close(silent);
    ::close(speaking);
}

// Accepted sockets carry TCP keepalive, so a peer that vanished is noticed without traffic.
TEST_F(TlsServerTest, AcceptedSocketsKeepTheirPeerUnderWatch) {
    IdlePeer peer("127.0.0.1", port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(eventually([&] { return acceptedCount() == 1; }));
    test::ChildProcess ss({"ss", "-tno", "state", "established", "( sport = :" + std::to_string(port_) + " )"});
    const auto bytes = ss.readAll();
    const std::string out(bytes.begin(), bytes.end());
    EXPECT_NE(out.find("timer:(keepalive"), std::string::npos) << out;
    // Small messages such as the demand leave without waiting for the peer's delayed ACK.
    const auto counts = test::serverCounts(port_);
    EXPECT_EQ(counts.sockets, 1u);
    EXPECT_EQ(counts.noDelay, 1u);
}

} // namespace
} // namespace orvane::net
