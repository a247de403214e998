// The acceptor that both listeners open their ports with, with an owner that keeps every admitted
// socket: two ports draw on one descriptor budget, and each takes a burst in one turn.

#include "net_test_support.h"
#include "socket_probe.h"

#include "platform/net/acceptor.h"
#include "platform/net/network_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace orvane::net {
namespace {

using test::eventually;
using test::IdlePeer;

// Holds the admitted sockets until the acceptor drops them. The handlers run on the network thread.
class Owner {
public:
    explicit Owner(AcceptorParameters parameters) {
        std::string error;
        acceptor_ = Acceptor::open(std::move(parameters), error);
        EXPECT_TRUE(acceptor_) << error;
    }

    // Stops the acceptor, and waits until its handlers can run no more before the sockets go.
    ~Owner() {
        if (!acceptor_) {
            return;
        }
        acceptor_->close();
        std::promise<void> closed;
        NetworkThread::post([this, &closed] {
            sockets_.clear();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    void start() {
        Acceptor::Handlers handlers;
        handlers.admitted = [this](Acceptor::Socket socket, Acceptor::Ticket ticket) {
            sockets_.emplace(ticket, std::move(socket));
            std::lock_guard lock(mutex_);
            if (admitted_++ == 0) {
                // Runs once the handler that took this peer has returned.
                NetworkThread::post([this] {
                    std::lock_guard lock(mutex_);
                    inFirstTurn_ = admitted_;
                });
            }
        };
        handlers.drop = [this](Acceptor::Ticket ticket) { sockets_.erase(ticket); };
        handlers.failed = [](const std::string& error) { ADD_FAILURE() << error; };
        acceptor_->start(std::move(handlers));
    }

    [[nodiscard]] Acceptor& acceptor() { return *acceptor_; }
    [[nodiscard]] std::uint16_t port() const { return acceptor_->port(); }
    [[nodiscard]] std::size_t admitted() {
        std::lock_guard lock(mutex_);
        return admitted_;
    }
    // Peers admitted by the handler that took the first of them, if it has returned.
    [[nodiscard]] std::size_t inFirstTurn() {
        std::lock_guard lock(mutex_);
        return inFirstTurn_;
    }

private:
    std::shared_ptr<Acceptor> acceptor_;
    std::map<Acceptor::Ticket, Acceptor::Socket> sockets_; // network thread only
    std::mutex mutex_;
    std::size_t admitted_ = 0;
    std::size_t inFirstTurn_ = 0;
};

// Keeps the network thread busy from its construction until release() (or its end).
class NetworkThreadHeld {
public:
    NetworkThreadHeld() {
        std::promise<void> busy;
        NetworkThread::post([&busy, done = free_.get_future().share()] {
            busy.set_value();
            done.wait();
        });
        busy.get_future().wait();
    }
    ~NetworkThreadHeld() { release(); }
    NetworkThreadHeld(const NetworkThreadHeld&) = delete;
    NetworkThreadHeld& operator=(const NetworkThreadHeld&) = delete;

    void release() {
        if (!released_) {
            released_ = true;
            free_.set_value();
        }
    }

private:
    std::promise<void> free_;
    bool released_ = false;
};

AcceptorParameters parametersWith(std::shared_ptr<DescriptorBudget> budget) {
    AcceptorParameters parameters;
    parameters.budget = std::move(budget);
    // Idle peers stay until the test is done with them.
    parameters.firstByteTimeout = std::chrono::minutes(5);
    return parameters;
}

std::size_t droppedCount(const std::vector<std::unique_ptr<IdlePeer>>& peers) {
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->droppedByServer(); }));
}

// The tablet's port and the page's port share the budget that whoever starts them hands both:
// together they hold no more pending peers than it allows, and one that closes leaves all of it
// to the other.
TEST(Acceptor, TwoPortsHoldTogetherWhatTheirBudgetAllows) {
    // 300 descriptors: 256 kept for the process's other files, 44 for pending peers.
    const auto budget = std::make_shared<DescriptorBudget>(300);
    ASSERT_EQ(budget->total(), 44u);
    auto tablet = std::make_unique<Owner>(parametersWith(budget));
    auto page = std::make_unique<Owner>(parametersWith(budget));
    EXPECT_EQ(tablet->acceptor().capacity() + page->acceptor().capacity(), budget->total());
    tablet->start();
    page->start();

    // 30 addresses against each port: each keeps its newest 22 and has dropped the oldest 8.
    std::vector<std::unique_ptr<IdlePeer>> tabletPeers;
    std::vector<std::unique_ptr<IdlePeer>> pagePeers;
    for (int i = 1; i <= 30; ++i) {
        tabletPeers.push_back(std::make_unique<IdlePeer>(("127.0.5." + std::to_string(i)).c_str(), tablet->port()));
        pagePeers.push_back(std::make_unique<IdlePeer>(("127.0.6." + std::to_string(i)).c_str(), page->port()));
        ASSERT_TRUE(tabletPeers.back()->connected() && pagePeers.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return droppedCount(tabletPeers) == 8 && droppedCount(pagePeers) == 8; }))
        << droppedCount(tabletPeers) << " and " << droppedCount(pagePeers) << " dropped";
    ASSERT_TRUE(eventually([&] {
        return test::serverCounts(tablet->port()).sockets == 22 && test::serverCounts(page->port()).sockets == 22;
    }));
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(tabletPeers[i]->droppedByServer(), i < 8) << "tablet peer " << i;
        EXPECT_EQ(pagePeers[i]->droppedByServer(), i < 8) << "page peer " << i;
    }

    // The page's port closes: the tablet's may now hold the whole budget (once the page's
    // acceptor is gone, after its last accept has been called off).
    page.reset();
    ASSERT_TRUE(eventually([&] { return tablet->acceptor().capacity() == budget->total(); }));
    for (int i = 1; i <= 22; ++i) {
        tabletPeers.push_back(std::make_unique<IdlePeer>(("127.0.7." + std::to_string(i)).c_str(), tablet->port()));
        ASSERT_TRUE(tabletPeers.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return test::serverCounts(tablet->port()).sockets == 44; }));
    EXPECT_EQ(droppedCount(tabletPeers), 8u);
}

// While the network thread is busy, a burst of connections waits in each port's kernel queue;
// each acceptor takes its whole burst in the one turn that follows, not one connection a turn.
TEST(Acceptor, EachPortTakesABurstInOneTurn) {
    const auto budget = std::make_shared<DescriptorBudget>(1 << 20);
    auto parameters = parametersWith(budget);
    parameters.maxPendingPerSource = 0;
    Owner tablet(parameters);
    Owner page(parameters);
    tablet.start();
    page.start();

    NetworkThreadHeld held;
    constexpr std::size_t kBurst = 40;
    std::vector<std::unique_ptr<IdlePeer>> peers;
    for (std::size_t i = 0; i < kBurst; ++i) {
        for (const auto port : {tablet.port(), page.port()}) {
            peers.push_back(std::make_unique<IdlePeer>("127.0.0.1", port));
            // Connected: the kernel has queued it for the listening socket.
            ASSERT_TRUE(peers.back()->connected());
        }
    }
    held.release();

    ASSERT_TRUE(eventually([&] { return tablet.inFirstTurn() > 0 && page.inFirstTurn() > 0; }));
    EXPECT_EQ(tablet.inFirstTurn(), kBurst);
    EXPECT_EQ(page.inFirstTurn(), kBurst);
    EXPECT_EQ(tablet.admitted(), kBurst);
    EXPECT_EQ(page.admitted(), kBurst);
}

} // namespace
} // namespace orvane::net
