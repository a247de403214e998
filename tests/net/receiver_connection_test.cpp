/*
 * Runs a Receiver with a real TLS listener on a free port, a real serial queue for its work and an
 * `openssl s_client` child process as the tablet. The main executor runs nothing by itself, so
 * what the receiver posts there shows only after a test drains it; that is why waits on the model
 * drain on each poll. State that belongs to the queue is read by posting a closure and blocking on
 * its result, which also places the read behind everything posted earlier. Connects, messages and
 * disconnects are followed through the log. The last test replaces the queue with a manual
 * executor too, so that timers can be counted and time moved by hand.
 */
#include "net_test_support.h"

#include "host/pairing/listener_parameters.h"
#include "host/pairing/pairing_key.h"
#include "host/receiver/receiver.h"
#include "host/wire/wire.h"
#include "platform/dispatch/manual_executor.h"
#include "platform/dispatch/serial_queue.h"
#include "support/memory_log.h"
#include "support/receiver_probe.h"

#include <gtest/gtest.h>

#include <sys/random.h>
#include <cstdlib>

#include <future>

namespace orvane {
namespace {

using test::eventually;

// The first bytes a new connection must receive, without having sent any message itself. Its size
// doubles as the read length, so a test takes exactly this message off the stream.
const std::vector<std::uint8_t> kIdleDemand = {0x00, 0x00, 0x00, 0x02, 0x03, 0x00};

// The payload is the string's raw bytes, so for Japanese text the size is the byte count and not
// the number of characters.
std::vector<std::uint8_t> statusMessage(const std::string& text) {
    return encodeMessage(Wire::Kind::status,
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The receiver with its real listener on a free port: the main thread is pumped by the test,
// the queue is a real serial queue, the iPad is `openssl s_client`.
class ReceiverConnectionTest : public ::testing::Test {
protected:
    // Reads observable fields the way the dashboard does: on the main thread.
    std::optional<std::string> link() {
        // Filled by reference from inside run(), which relies on the closure having finished when
        // run() returns.
        std::optional<std::string> value;
        main_->run([&] { value = receiver_->model()->pairingURL.get(); });
        return value;
    }
    std::string status() {
        std::string value;
        main_->run([&] { value = receiver_->model()->pairingStatus.get(); });
        return value;
    }

    // Runs `work` on the receiver's queue and returns its result.
    template <typename Work>
    auto onQueue(Work work) {
        // The caller blocks until the queue has run `work`, so closures may capture locals by
        // reference. Calling this from the queue itself would wait forever. `work` must return a
        // value, because set_value() is given its result; closures with nothing to report return
        // 0.
        std::promise<decltype(work())> result;
        queue_->post([&] { result.set_value(work()); });
        return result.get_future().get();
    }

    void SetUp() override {
        key_.resize(32);
        ASSERT_EQ(::getrandom(key_.data(), key_.size(), 0), 32);
        // Chosen before any receiver exists, so a test can occupy the port first or start a client
        // on it later.
        port_ = test::freePort();
    }

    void TearDown() override {
        if (receiver_) {
            // Stopping belongs on the queue, and onQueue() waits for it to finish. A test may have
            // stopped the receiver already, so a repeated stop has to be harmless.
            onQueue([this] {
                receiver_->stopOnQueue();
                return 0;
            });
            // Runs what the stop posted to main while the test still holds the receiver.
            main_->drain();
            receiver_.reset();
        }
        // Also reached when the test released its receiver itself, so work left on main is run in
        // that case too.
        main_->drain();
    }

    // A working set of services; tests overwrite single fields before passing it to start(). The
    // key is captured by copy, so the loader does not depend on the fixture's member.
    ReceiverServices services() {
        ReceiverServices services;
        services.main = main_;
        services.queue = queue_;
        services.loadOrCreatePairingKey = [key = key_] { return std::optional(key); };
        services.localHostName = [] { return std::optional<std::string>("Studio-Mac"); };
        services.makeListener = pairing::makeListener;
        services.listenerPort = port_;
        services.log = log_.sink();
        return services;
    }

    // Returns before startListening() has run. The posted closure holds its own shared_ptr, so the
    // receiver lives until that call is over even if the test lets go of it.
    void start(ReceiverServices services) {
        receiver_ = std::make_shared<Receiver>(std::move(services));
        queue_->post([receiver = receiver_] { receiver->startListening(); });
    }

    // A link needs both an open listener and a host name, so once it shows, clients can connect.
    // It is published on main, hence the drain before each look.
    void startAndWaitForLink() {
        start(services());
        ASSERT_TRUE(eventually([&] {
            main_->drain();
            return link().has_value();
        }));
    }

    // The current sender; for comparing only.
    const Sender* current() {
        return onQueue([this] { return receiver_->senders().current(); });
    }

    // Whether the meter's timer and the listener exist.
    std::pair<bool, bool> meterAndListener() {
        // Both pointers are looked at in a single task, so the pair describes one moment on the
        // queue. The first value is the meter, the second the listener.
        return onQueue([this] {
            const auto& q = test::ReceiverProbe::queueState(*receiver_);
            return std::pair(q.meter != nullptr, q.listener != nullptr);
        });
    }

    // The log lines about the iPad, in order.
    std::vector<std::string> iPadLines() const {
        // The prefix matches connect and disconnect lines as well as relayed status texts; other
        // log lines are dropped, so tests need not know them.
        std::vector<std::string> lines;
        for (const auto& line : log_.all()) {
            if (line.starts_with("iPad")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    test::ChildProcess iPad() { return test::ChildProcess(test::sClient(port_, pairing::hexEncode(key_))); }

    // Compares the whole history and not just the newest line: an extra, missing or reordered
    // entry keeps the wait from succeeding. Each later call must therefore repeat the earlier
    // lines.
    bool logShows(const std::vector<std::string>& expected) {
        return eventually([&] { return iPadLines() == expected; });
    }

    std::shared_ptr<dispatch::ManualExecutor> main_ = std::make_shared<dispatch::ManualExecutor>();
    std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>("pellix.mac");
    std::vector<std::uint8_t> key_;
    std::uint16_t port_ = 0;
    // Empty until start(); TearDown() uses that to tell whether there is anything to stop.
    std::shared_ptr<Receiver> receiver_;
    test::MemoryLog log_;
};

TEST_F(ReceiverConnectionTest, AnIPadWithTheKeyGetsTheFirstDemandAndIsHeardUntilItLeaves) {
    startAndWaitForLink();
    EXPECT_EQ(link(), "pellix://pair?host=Studio-Mac.local&key=" + pairing::hexEncode(key_));
    EXPECT_EQ(meterAndListener(), std::pair(true, true));

    auto client = iPad();
    EXPECT_EQ(client.read(kIdleDemand.size()), kIdleDemand);
    // The client can have the demand before the log line is visible to this thread, so the line is
    // waited for.
    ASSERT_TRUE(logShows({"iPadが接続"}));
    EXPECT_TRUE(current());

    client.write(statusMessage("カメラ：ON"));
    ASSERT_TRUE(logShows({"iPadが接続", "iPad：カメラ：ON"}));
    EXPECT_EQ(onQueue([this] { return receiver_->senders().note(); }), "カメラ：ON");

    // A preview on screen is withdrawn when the iPad leaves.
    int withdrawals = 0;
    // Optional so that the subscription can be made in one turn on main and dropped in another,
    // instead of at the end of the scope outside main.
    std::optional<dispatch::Subject<std::optional<surface::SurfaceRef>>::Subscription> subscription;
    main_->run([&] {
        receiver_->model()->previewAvailable.set(true);
        // Only an empty picture counts as a withdrawal; a real frame adds 0.
        subscription = receiver_->model()->previewFrames.subscribe(
            [&](const std::optional<surface::SurfaceRef>& picture) { withdrawals += picture ? 0 : 1; });
    });

    client.terminate();
    ASSERT_TRUE(logShows({"iPadが接続", "iPad：カメラ：ON", "iPadが切断"}));
    EXPECT_FALSE(current());
    ASSERT_TRUE(eventually([&] {
        main_->drain();
        return withdrawals == 1;
    }));
    main_->run([&] {
        EXPECT_FALSE(receiver_->model()->previewAvailable.get());
        subscription.reset();
    });
    // The key itself never reaches the log.
    for (const auto& line : log_.all()) {
        EXPECT_EQ(line.find(pairing::hexEncode(key_)), std::string::npos) << line;
    }
}

// Quitting: the stop ends the iPad's connection the usual way, gives the port back, ends the
// meter, and only then reports back on the main thread; later peers are turned away.
TEST_F(ReceiverConnectionTest, TheOrderedStopEndsEverythingAndThenReportsBack) {
    startAndWaitForLink();
    auto client = iPad();
    EXPECT_EQ(client.read(kIdleDemand.size()), kIdleDemand);
    ASSERT_TRUE(logShows({"iPadが接続"}));

    bool done = false;
    // The callback writes to a local by reference and runs on main, so `done` can change only
    // while the loop below drains.
    main_->run([&] { receiver_->stop([&] { done = true; }); });
    ASSERT_TRUE(eventually([&] {
        main_->drain();
        return done;
    }));
    // Checked once without polling: by the time the callback has run, the meter and the listener
    // must already be gone.
    EXPECT_EQ(meterAndListener(), std::pair(false, false));
    ASSERT_TRUE(logShows({"iPadが接続", "iPadが切断"}));
    EXPECT_TRUE(client.read(1).empty()) << "the iPad sees its connection end";
    // The port is free again at once.
    ASSERT_TRUE(eventually([&] { return pairing::makeListener(key_, port_).listener != nullptr; }));
    // Nothing starts again after the stop.
    queue_->post([receiver = receiver_] { receiver->startListening(); });
    // This read is queued behind the startListening() posted just above, so it sees whatever that
    // call did.
    EXPECT_EQ(meterAndListener(), std::pair(false, false));
}

TEST_F(ReceiverConnectionTest, ANewerIPadReplacesTheCurrentOneSilently) {
    startAndWaitForLink();
    auto first = iPad();
    EXPECT_EQ(first.read(kIdleDemand.size()), kIdleDemand);
    ASSERT_TRUE(logShows({"iPadが接続"}));
    const auto firstConnection = current();

    auto second = iPad();
    // Every connection gets its first demand, even when it equals the previous one.
    EXPECT_EQ(second.read(kIdleDemand.size()), kIdleDemand);
    // Two connect lines with no disconnect between them: the replacement of the first tablet is
    // not logged.
    ASSERT_TRUE(logShows({"iPadが接続", "iPadが接続"}));
    EXPECT_NE(current(), firstConnection);
    // The first was cancelled by the receiver: its peer sees the end of the stream.
    EXPECT_TRUE(first.readAll().empty());
    first.wait();

    second.write(statusMessage("二台目"));
    ASSERT_TRUE(logShows({"iPadが接続", "iPadが接続", "iPad：二台目"}));
    second.terminate();
    // The single disconnect line belongs to the second tablet, which was the current one when it
    // left.
    ASSERT_TRUE(logShows({"iPadが接続", "iPadが接続", "iPad：二台目", "iPadが切断"}));
    EXPECT_FALSE(current());
}

TEST_F(ReceiverConnectionTest, AFailedHandshakeLeavesTheCurrentIPadAndTheLogAlone) {
    startAndWaitForLink();
    auto good = iPad();
    EXPECT_EQ(good.read(kIdleDemand.size()), kIdleDemand);
    ASSERT_TRUE(logShows({"iPadが接続"}));
    const auto before = current();

    auto wrongKey = key_;
    // Flips one bit and keeps the length at 32 bytes, so only the key's value can cause the
    // refusal.
    wrongKey[5] ^= 0x10;
    // The first stranger has the right identity and a wrong key, the second the right key and an
    // identity that differs only in its capital letter.
    for (const auto& arguments : {test::sClient(port_, pairing::hexEncode(wrongKey)),
                                  test::sClient(port_, pairing::hexEncode(key_), "Pelix")}) {
        test::ChildProcess stranger(arguments);
        EXPECT_TRUE(stranger.readAll().empty());
        EXPECT_NE(stranger.wait(), 0);
    }
    // The same sender as before shows that neither stranger took the current tablet's place, even
    // for a moment that ended in a disconnect line.
    EXPECT_EQ(current(), before);
    EXPECT_EQ(iPadLines(), std::vector<std::string>{"iPadが接続"});

    good.write(statusMessage("まだいる"));
    ASSERT_TRUE(logShows({"iPadが接続", "iPad：まだいる"}));
}

TEST_F(ReceiverConnectionTest, ABusyPortShowsTheReasonAndTheMeterStillRuns) {
    // Holds the port until the test ends, so the receiver's own attempt to listen must fail.
    auto blocker = pairing::makeListener(key_, port_);
    ASSERT_TRUE(blocker.listener);
    start(services());
    ASSERT_TRUE(eventually([&] {
        main_->drain();
        // Waits only for the initial text to go away; the exact comparison follows separately, so
        // a wrong message is printed on failure.
        return status() != "接続を準備しています";
    }));
    EXPECT_EQ(status(), "接続を開始できません。Address already in use");
    EXPECT_FALSE(link());
    EXPECT_EQ(meterAndListener(), std::pair(true, false));
}

TEST_F(ReceiverConnectionTest, WithoutAKeyOrAHostNameNothingListensAndNoMeterRuns) {
    struct Case {
        const char* name;
        std::function<std::optional<std::vector<std::uint8_t>>()> key;
        std::function<std::optional<std::string>()> host;
    };
    const auto someKey = [key = key_] { return std::optional(key); };
    const auto someHost = [] { return std::optional<std::string>("Studio-Mac"); };
    const std::vector<Case> cases = {
        {"no key", [] { return std::optional<std::vector<std::uint8_t>>(); }, someHost},
        {"no host name", someKey, [] { return std::optional<std::string>(); }},
        {"empty host name", someKey, [] { return std::optional<std::string>(""); }},
    };
    // The message names the key file where the key store keeps it, XDG_DATA_HOME honoured.
    const char* before = std::getenv("XDG_DATA_HOME");
    // Copied because setenv() may invalidate the pointer from getenv(). The optional keeps an
    // unset variable apart from one set to an empty string, which matters when it is restored.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/srv/orvane-test-data", 1);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The local hides the member function of the same name, hence the `this->`.
        auto services = this->services();
        services.loadOrCreatePairingKey = entry.key;
        services.localHostName = entry.host;
        start(services);
        ASSERT_TRUE(eventually([&] {
            main_->drain();
            return status() != "接続を準備しています";
        }));
        EXPECT_EQ(status(), "このコンピューターの名前と鍵ファイル（/srv/orvane-test-data/orvane/secrets/"
                            "com.mostrel.pellix.pairing/receiver）を確認してOrvaneを開き直してください");
        EXPECT_FALSE(link());
        EXPECT_EQ(meterAndListener(), std::pair(false, false));
        // Nothing listens on the port (a listener opened before the name failed lets it go).
        EXPECT_TRUE(eventually([&] { return pairing::makeListener(key_, port_).listener != nullptr; }));
        // The next case builds a new receiver whose status starts from the preparing text again;
        // without that, the wait above would end at once on the old message.
        receiver_.reset();
    }
    // The environment is shared by the whole process, so later tests must find it as it was.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// Asking for the host name can wait seconds on the system bus: nothing waits for it but the
// link, which appears once the name is there.
TEST_F(ReceiverConnectionTest, OnlyTheLinkWaitsForTheHostName) {
    // Holds the host name lookup back until the test drains it, which stands for a slow answer.
    auto names = std::make_shared<dispatch::ManualExecutor>();
    auto services = this->services();
    services.nameQueue = names;
    start(services);
    EXPECT_EQ(meterAndListener(), std::pair(true, true));

    auto client = iPad();
    EXPECT_EQ(client.read(kIdleDemand.size()), kIdleDemand) << "a paired tablet is served meanwhile";
    ASSERT_TRUE(logShows({"iPadが接続"}));
    // Delivers everything already posted to main, so a missing link means that it was not
    // published, not that it is still waiting.
    main_->drain();
    EXPECT_FALSE(link());
    EXPECT_EQ(status(), "接続を準備しています");

    // The count returned is the number of tasks run. The name still has to reach the model
    // afterwards, so the link is polled for.
    EXPECT_EQ(names->drain(), 1u) << "one lookup, off the receiver's queue";
    ASSERT_TRUE(eventually([&] {
        main_->drain();
        return link().has_value();
    }));
    EXPECT_EQ(link(), "pellix://pair?host=Studio-Mac.local&key=" + pairing::hexEncode(key_));
}

TEST_F(ReceiverConnectionTest, AListenerThatFailsLaterTakesTheLinkAway) {
    startAndWaitForLink();
    // Reports the failure directly on the queue, where listener state is handled, instead of
    // disturbing a real network.
    onQueue([this] {
        receiver_->listenerStateChanged(net::Listener::State::failed, "Network is down");
        return 0;
    });
    // One drain is enough: onQueue() returned only after the handler had run.
    main_->drain();
    EXPECT_FALSE(link());
    EXPECT_EQ(status(), "接続を開始できません。Network is down");
}

// The meter's timer is made on the queue with a first tick after one second, every second.
TEST(ReceiverMeterTimerTest, StartingCreatesOneRepeatingTimerOnTheQueue) {
    auto main = std::make_shared<dispatch::ManualExecutor>();
    auto queue = std::make_shared<dispatch::ManualExecutor>();
    ReceiverServices services;
    services.main = main;
    services.queue = queue;
    services.loadOrCreatePairingKey = [] { return std::optional(std::vector<std::uint8_t>(32, 7)); };
    services.localHostName = [] { return std::optional<std::string>("Studio-Mac"); };
    // Fails without opening a socket; its error text must come back as the end of the pairing
    // status.
    services.makeListener = [](const std::vector<std::uint8_t>&, std::uint16_t) {
        return net::ListenerResult{nullptr, "refused"};
    };
    // The name lookup shares the manual queue, so it too runs only when the test lets it.
    services.nameQueue = queue;
    auto receiver = std::make_shared<Receiver>(services);
    EXPECT_EQ(queue->activeTimers(), 0u);
    queue->run([&] { receiver->startListening(); });
    EXPECT_EQ(queue->activeTimers(), 1u);
    // Three seconds cover several ticks. A one-shot timer would leave 0 active and one added per
    // tick would leave more than 1.
    queue->advance(std::chrono::seconds(3));
    EXPECT_EQ(queue->activeTimers(), 1u);
    main->drain();
    main->run([&] { EXPECT_EQ(receiver->model()->pairingStatus.get(), "接続を開始できません。refused"); });
    queue->run([&] { receiver->stopOnQueue(); });
    EXPECT_EQ(queue->activeTimers(), 0u);
}

} // namespace
} // namespace orvane
