#include "host/wire/stream_reader.h"
#include "platform/dispatch/manual_executor.h"
#include "support/memory_connection.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes message(std::uint8_t kind, const Bytes& payload) {
    auto bytes = header(static_cast<std::uint32_t>(payload.size() + 1));
    bytes.push_back(kind);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class StreamReader : public ::testing::Test {
protected:
    void SetUp() override {
        connection->start(queue);
        queue->run([&] {
            readNextMessage(connection,
                            [this](Wire::Kind kind, Bytes payload) { handled.emplace_back(kind, std::move(payload)); });
        });
    }

    // A pending read holds its connection (as a real one does until it completes): end it, or
    // the connection and its executor outlive the test.
    void TearDown() override {
        connection->cancel();
        queue->drain();
    }

    void restart() {
        TearDown();
        handled.clear();
        connection = std::make_shared<test::MemoryConnection>();
        SetUp();
    }

    // Feeds bytes in chunks of `chunk` (0: all at once) and lets the reader run.
    void feed(const Bytes& bytes, std::size_t chunk = 0) {
        if (chunk == 0)
            chunk = bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto end = std::min(bytes.size(), at + chunk);
            connection->feed(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(end)));
            queue->drain();
        }
        queue->drain();
    }

    std::shared_ptr<dispatch::ManualExecutor> queue = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<test::MemoryConnection> connection = std::make_shared<test::MemoryConnection>();
    std::vector<std::pair<Wire::Kind, Bytes>> handled;
};

TEST_F(StreamReader, HandlesMessagesInOrderWhateverTheChunking) {
    const auto stream = concat({message(2, {'h', 'i'}), message(0, {1, 2, 3}), message(1, {})});
    for (std::size_t chunk : {0u, 1u, 3u, 7u}) {
        restart();
        feed(stream, chunk);
        ASSERT_EQ(handled.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(handled[0], std::make_pair(Wire::Kind::status, Bytes{'h', 'i'}));
        EXPECT_EQ(handled[1], std::make_pair(Wire::Kind::params, Bytes{1, 2, 3}));
        EXPECT_EQ(handled[2], std::make_pair(Wire::Kind::frame, Bytes{}));
        EXPECT_FALSE(connection->cancelled());
        EXPECT_TRUE(connection->hasPendingReceive()) << "always one read outstanding";
    }
}

TEST_F(StreamReader, AMessageInManyPiecesIsHandledOnceAfterItsLastByte) {
    const auto whole = message(4, Bytes(1000, 0x5A));
    feed(Bytes(whole.begin(), whole.end() - 1), 100);
    EXPECT_TRUE(handled.empty());
    feed(Bytes(whole.end() - 1, whole.end()));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].second.size(), 1000u);
}

TEST_F(StreamReader, EveryKindWithLengthOneGivesAnEmptyPayload) {
    for (std::uint8_t kind = 0; kind <= 4; ++kind) {
        feed(header(1));
        feed({kind});
    }
    ASSERT_EQ(handled.size(), 5u);
    for (std::uint8_t kind = 0; kind <= 4; ++kind) {
        EXPECT_EQ(static_cast<std::uint8_t>(handled[kind].first), kind);
        EXPECT_TRUE(handled[kind].second.empty());
    }
}

TEST_F(StreamReader, UndefinedKindsAreConsumedAndSkipped) {
    feed(concat({message(9, Bytes(20, 0x11)), message(200, {}), message(2, {'o', 'k'})}));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], std::make_pair(Wire::Kind::status, Bytes{'o', 'k'}));
    EXPECT_FALSE(connection->cancelled());
}

TEST_F(StreamReader, LargestLengthIsAcceptedAndOneMoreEndsTheConnection) {
    Bytes big = message(1, Bytes(Wire::maxMessageLength - 1, 0x00));
    feed(big);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].second.size(), Wire::maxMessageLength - 1);
    EXPECT_FALSE(connection->cancelled());

    feed(header(Wire::maxMessageLength + 1));
    EXPECT_TRUE(connection->cancelled());
    EXPECT_EQ(handled.size(), 1u);
}

TEST_F(StreamReader, FramingViolationsCancelTheConnectionWithoutHandling) {
    const struct {
        const char* name;
        Bytes bytes;
        bool closeAfter;
    } cases[] = {
        {"length zero", header(0), false},
        {"length 0xFFFFFFFF", header(0xFFFFFFFF), false},
        {"closed after two header bytes", {0, 0}, true},
        {"closed mid-body", concat({header(10), {2, 'a', 'b'}}), true},
        {"closed before any byte", {}, true},
    };
    for (const auto& c : cases) {
        restart();
        feed(c.bytes);
        if (c.closeAfter) {
            connection->closeFromPeer();
            queue->drain();
        }
        EXPECT_TRUE(connection->cancelled()) << c.name;
        EXPECT_EQ(connection->cancelCount(), 1) << c.name;
        EXPECT_TRUE(handled.empty()) << c.name;
    }
}

TEST_F(StreamReader, AMessageThatArrivesWithTheEndOfStreamIsStillHandled) {
    feed(message(2, {'b', 'y', 'e'}));
    connection->closeFromPeer();
    queue->drain();
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_TRUE(connection->cancelled()) << "the following header read finds nothing";
}

} // namespace
} // namespace orvane
