// The rules that hold for every sender, the tablet's connection and the browser page alike,
// through the receiver's SenderInput with in-memory senders and the real decode path behind it.

#include "host/receiver/receiver.h"
#include "host/receiver/tablet_sender.h"
#include "support/fake_camera.h"
#include "support/memory_connection.h"
#include "support/receiver_fixture.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Sender::Kind;
const Bytes kIdle = {0, 0, 0, 2, 3, 0};

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string connectedLine(Kind kind) {
    return kind == Kind::tablet ? "iPadが接続" : "ブラウザが接続";
}

class Senders : public test::ReceiverFixture {
protected:
    void SetUp() override { makeReceiver(camera); }

    const Sender* current() {
        return fromQueue([&] { return senders().current(); });
    }

    std::shared_ptr<test::FakeCamera> camera = std::make_shared<test::FakeCamera>();
};

TEST_F(Senders, TheNewestReadySenderReplacesTheOlderWhateverTheKinds) {
    const struct {
        Kind older;
        Kind newer;
        const char* status;
    } cases[] = {
        {Kind::tablet, Kind::tablet, "iPad：二台目"},
        {Kind::tablet, Kind::page, "ブラウザ：二台目"},
        {Kind::page, Kind::tablet, "iPad：二台目"},
        {Kind::page, Kind::page, "ブラウザ：二台目"},
    };
    for (const auto& c : cases) {
        const auto older = connect(c.older);
        main->run([&] { model().previewAvailable.set(true); });
        log.mark();
        const auto newer = connect(c.newer);

        EXPECT_EQ(older->cancelCount(), 1) << c.status;
        EXPECT_EQ(current(), newer.get()) << c.status;
        EXPECT_EQ(newer->sent(), kIdle) << c.status << ": every sender gets its first demand";
        EXPECT_EQ(log.messages(), std::vector<std::string>{connectedLine(c.newer)})
            << c.status << ": the replaced one leaves without a line";
        main->run([&] { EXPECT_TRUE(model().previewAvailable()) << "the replaced one's end withdraws nothing"; });

        // The replaced sender's last messages are not heard.
        log.mark();
        onQueue([&] { older->deliver(Wire::Kind::status, bytesOf("一台目")); });
        EXPECT_TRUE(log.messages().empty()) << c.status;
        deliver(Wire::Kind::status, bytesOf("二台目"));
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.status});
        EXPECT_EQ(fromQueue([&] { return senders().note(); }), "二台目");
        EXPECT_EQ(fromQueue([&] { return senders().currentKind(); }), c.newer);
    }
}

TEST_F(Senders, ASenderThatIsNotCurrentEndingChangesNothing) {
    const auto stranger = makeSender(Kind::page); // never became ready
    const auto current = connect(Kind::tablet);
    main->run([&] { model().previewAvailable.set(true); });
    log.mark();
    onQueue([&] { stranger->end(); });
    EXPECT_EQ(this->current(), current.get());
    EXPECT_TRUE(log.messages().empty());
    main->run([&] { EXPECT_TRUE(model().previewAvailable()); });

    // Once the current one ends, its kind's line is written and the preview is withdrawn.
    onQueue([&] { current->end(); });
    EXPECT_EQ(this->current(), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"iPadが切断"});
    main->run([&] { EXPECT_FALSE(model().previewAvailable()); });
}

// A page's lines name the browser, never an iPad; the dashboard's connection line names it too.
TEST_F(Senders, APageHasItsOwnLinesThroughItsWholeVisit) {
    log.mark();
    connect(Kind::page);
    deliver(Wire::Kind::status, bytesOf("カメラ：ON"));
    camera->inUse = true;
    onQueue([&] { receiver->refreshDemand(); });
    onQueue([&] { receiver->meterTick(); });
    main->run([&] {
        EXPECT_TRUE(model().iPadConnected());
        EXPECT_EQ(model().iPadDetail(), "つながっています（ブラウザ）。カメラ映像 0fps・最新：カメラ：ON");
    });
    camera->inUse = false;
    onQueue([&] { receiver->refreshDemand(); });
    onQueue([&] { sender->end(); });
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "ブラウザが接続",
                                  "ブラウザ：カメラ：ON",
                                  "会議アプリがカメラを開いた：ブラウザに送ってもらう",
                                  "ブラウザは待機",
                                  "ブラウザが切断",
                              }));
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 0, 0, 0, 0, 2, 3, 1, 0, 0, 0, 2, 3, 0}));
}

// A phone's page that sends less because of its link: Home says so while it lasts, the log has a
// line when it starts and one when it ends (not one per report), and a new sender starts afresh.
TEST_F(Senders, AWeakLinkIsShownWhileItLastsAndLoggedWhenItChanges) {
    connect(Kind::page);
    log.mark();
    const auto weakShown = [&] {
        onQueue([&] { receiver->meterTick(); });
        return fromMain([&] { return model().linkWeak.get(); });
    };
    EXPECT_FALSE(weakShown());
    onQueue([&] { sender->deliverLink({.weak = true, .bitsPerSecond = 812'000}); });
    onQueue([&] { sender->deliverLink({.weak = true, .bitsPerSecond = 700'000}); });
    EXPECT_TRUE(weakShown());
    onQueue([&] { sender->deliverLink({.weak = false, .bitsPerSecond = 2'400'000}); });
    EXPECT_FALSE(weakShown());
    onQueue([&] { sender->deliverLink({.weak = true, .bitsPerSecond = 600'000}); });
    EXPECT_TRUE(weakShown());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "ブラウザ：電波が弱いため画質を下げています（812 kbit/s）",
                                  "ブラウザ：電波が戻りました",
                                  "ブラウザ：電波が弱いため画質を下げています（600 kbit/s）",
                              }));
    // The page that comes next has said nothing of its link yet.
    connect(Kind::page);
    EXPECT_FALSE(weakShown());
}

// A sender may ask the host for more than it will take on: a stream beyond the largest picture a
// phone or tablet sends is refused with one line and the reason on the dashboard, the sender
// stays, and its next acceptable sets are decoded. Its status texts, as many as it likes, are
// logged within bounds while the dashboard shows the newest.
TEST_F(Senders, AStreamTooLargeIsRefusedTheSenderKeptAndItsTextsLoggedWithinBounds) {
    const Bytes huge = {0x67, 0x42, 0x00, 0x28, 0xed, 0x00, 0x10, 0x00, 0x04, 0x43, 0x20}; // 8192 x 4352
    const Bytes small = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xb6, 0x21, 0x36, 0x02, 0x20, 0x00,
                         0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x81, 0xe2, 0x44, 0xdc}; // 64 x 64
    const Bytes pps = {0x68, 0xea, 0xc3, 0xcb, 0x22, 0xc0};
    const auto page = connect(Kind::page);
    log.mark();
    const std::vector<Bytes> refused = {huge, pps};
    deliver(Wire::Kind::params, encodeParameterSets(refused));
    const std::string why = "映像が大きすぎます（8192x4352、上限 4096x2304）";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"映像を受け付けません：" + why});
    EXPECT_EQ(fromQueue([&] { return senders().note(); }), why);
    EXPECT_EQ(current(), page.get());
    EXPECT_EQ(page->cancelCount(), 0);

    log.mark();
    const std::vector<Bytes> accepted = {small, pps, small};
    deliver(Wire::Kind::params, encodeParameterSets(accepted));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"復号の準備 64x64 status=0"});

    log.mark();
    for (int i = 0; i < 100; ++i) {
        deliver(Wire::Kind::status, bytesOf("状態 " + std::to_string(i)));
    }
    const auto lines = log.messages();
    EXPECT_GE(lines.size(), 10u);
    EXPECT_LE(lines.size(), 20u) << "a status flood fills the log";
    EXPECT_EQ(lines.front(), "ブラウザ：状態 0");
    EXPECT_EQ(fromQueue([&] { return senders().note(); }), "状態 99");
}

TEST_F(Senders, TheDemandGoesOutOnConnectAndOnEveryChangeOnly) {
    camera->inUse = true;
    connect(Kind::page);
    EXPECT_EQ(sender->sent(), (Bytes{0, 0, 0, 2, 3, 1})) << "meeting at once";
    sender->clearSent();
    onQueue([&] { receiver->refreshDemand(); });
    onQueue([&] { receiver->refreshDemand(); });
    EXPECT_TRUE(sender->sent().empty()) << "unchanged: nothing sent";
    camera->inUse = false;
    onQueue([&] { receiver->refreshDemand(); });
    EXPECT_EQ(sender->sent(), kIdle);
}

// The computer's microphone: whether some app records from it goes to the current sender when
// it connects and on every change only, with a line where the page is told; the page's sound then
// reaches it and Home shows both. A replaced sender's sound is not heard.
TEST_F(Senders, TheMicrophoneFollowsTheAppsThatRecordFromIt) {
    struct Output final : audio::MicrophoneOutput {
        bool isRecording() const override { return false; }
    };
    audio::MicrophoneFeed* feed = nullptr;
    TearDown();
    makeReceiver(camera, [&](ReceiverServices& services) {
        services.makeMicrophone = [&](audio::Microphone::DemandHandler onDemand) {
            return std::make_unique<audio::Microphone>(std::move(onDemand), [&](audio::MicrophoneFeed& f) {
                feed = &f;
                return audio::OutputResult{std::make_unique<Output>(), {}};
            });
        };
    });
    onQueue([&] { receiver->startMicrophone(); });
    ASSERT_NE(feed, nullptr);

    const auto page = connect(Kind::page);
    EXPECT_EQ(page->microphoneDemands(), std::vector<bool>{false}) << "a fresh page hears that nobody records";
    log.mark();
    feed->recordingChanged(true); // on the output's thread in the program; posted to the queue
    onQueue([] {});
    feed->recordingChanged(true);
    onQueue([] {});
    EXPECT_EQ(page->microphoneDemands(), (std::vector<bool>{false, true}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"アプリがマイクを使い始めた：ブラウザに音を送ってもらう"});
    main->run([&] { EXPECT_TRUE(model().microphoneRecording()); });

    // 20 ms of PCM from the page: taken, and Home says the phone's sound arrives.
    audio::AudioPacket packet;
    packet.codec = audio::AudioPacket::Codec::pcm16;
    packet.captureMicros = 1'000'000;
    packet.data.assign(960 * 2, 0);
    onQueue([&] { page->deliverAudio(packet); });
    onQueue([&] { receiver->meterTick(); });
    main->run([&] { EXPECT_TRUE(model().microphoneLive()); });

    // A newer sender hears at once that an app records; the replaced page's sound is not heard.
    const auto older = page;
    const auto newer = connect(Kind::page);
    EXPECT_EQ(newer->microphoneDemands(), std::vector<bool>{true});
    packet.captureMicros += 20'000;
    onQueue([&] { older->deliverAudio(packet); });
    onQueue([&] { receiver->meterTick(); });
    main->run([&] { EXPECT_FALSE(model().microphoneLive()); });

    log.mark();
    feed->recordingChanged(false);
    onQueue([] {});
    EXPECT_EQ(newer->microphoneDemands(), (std::vector<bool>{true, false}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"マイクを使うアプリが無くなった"});
    main->run([&] { EXPECT_FALSE(model().microphoneRecording()); });
}

TEST_F(Senders, AfterTheStopNoSenderBecomesCurrent) {
    connect(Kind::page);
    log.mark();
    onQueue([&] { receiver->stopOnQueue(); });
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ブラウザが切断"})
        << "told at once, not when the end comes back";
    EXPECT_EQ(sender->cancelCount(), 1);

    const auto late = connect(Kind::tablet);
    EXPECT_EQ(late->cancelCount(), 1);
    EXPECT_TRUE(late->sent().empty());
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ブラウザが切断"});
}

// The tablet's connection as a sender: current once its handshake is done, its byte stream cut
// into messages, its end told once, and nothing held after it.
TEST_F(Senders, TheTabletsConnectionIsASenderFromHandshakeToEnd) {
    auto connection = std::make_shared<test::MemoryConnection>();
    log.mark();
    onQueue([&] { receiver->acceptConnection(connection); });
    EXPECT_EQ(current(), nullptr) << "not before the handshake";
    connection->reportState(net::Connection::State::ready);
    queue->drain();
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(fromQueue([&] { return senders().currentKind(); }), Kind::tablet);
    EXPECT_EQ(connection->sent(), kIdle);

    const auto status = encodeMessage(Wire::Kind::status, bytesOf("カメラ：ON"));
    connection->feed(Bytes(status.begin(), status.begin() + 3));
    connection->feed(Bytes(status.begin() + 3, status.end()));
    queue->drain();
    connection->closeFromPeer();
    queue->drain();
    main->drain();
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(connection->cancelled());
    EXPECT_FALSE(connection->hasStateHandler()) << "the ended connection lets go of its sender";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"iPadが接続", "iPad：カメラ：ON", "iPadが切断"}));
}

TEST_F(Senders, ATabletConnectionWhoseReceiverIsGoneCancelsItself) {
    auto connection = std::make_shared<test::MemoryConnection>();
    queue->run([&] { TabletSender::start(connection, queue, std::weak_ptr<SenderInput>()); });
    connection->reportState(net::Connection::State::ready);
    queue->drain();
    EXPECT_TRUE(connection->cancelled());
    EXPECT_TRUE(connection->sent().empty());
    EXPECT_FALSE(connection->hasStateHandler());
}

} // namespace
} // namespace orvane
