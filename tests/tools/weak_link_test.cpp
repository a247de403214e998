// orvane_weak_link run for real, between sockets of this test: the bytes pass unchanged and in
// order both ways, half-closes are passed on after the data, the bottleneck and its schedule hold,
// and the router queue bounds what the relay takes from a sender. Times are only ever asserted as
// lower bounds: a relay may be late on a loaded machine, but never faster than its link.

#include "platform/io/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using orvane::io::UniqueFd;
using Clock = std::chrono::steady_clock;

// Every wait ends on an event; this only keeps a broken relay from hanging the test.
constexpr auto kPatience = std::chrono::seconds(30);

// The relay prints its rate changes on CLOCK_MONOTONIC: the test measures on the same clock.
double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// A child process whose standard output (and, if asked, standard error) the test reads.
class Process {
public:
    Process(const std::vector<std::string>& arguments, bool captureErrors) {
        std::vector<std::string> all{ORVANE_WEAK_LINK_PATH};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        out_.reset(out[0]);
        err_.reset(err[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (captureErrors) {
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        }
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line of standard output, or nothing at its end (or if it takes longer than kPatience).
    std::optional<std::string> line() {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string text = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return text;
            }
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, millisecondsUntil(deadline)) <= 0) {
                ADD_FAILURE() << "no line from the relay in time; so far: " << buffered_;
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // Waits for the end; the rest of standard output comes through line() before this.
    int wait() {
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // Everything on standard error (for a process that has ended or is about to).
    std::string errors() {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(err_.get(), chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    std::string buffered_;
};

// What the relay says about one way at its end: "client->server bytes N max_queue N".
struct WayTotals {
    std::uint64_t bytes = 0;
    std::uint64_t maxQueue = 0;
};

struct Totals {
    std::map<std::string, WayTotals> ways;
    std::uint64_t connections = 0;
    int status = -1;
};

// A running relay: started with its options, read up to "listening PORT".
class Relay {
public:
    explicit Relay(const std::vector<std::string>& options) : process_(options, false) {
        const auto first = process_.line();
        EXPECT_TRUE(first && first->rfind("listening ", 0) == 0) << first.value_or("(nothing)");
        if (first) {
            port_ = std::stoi(first->substr(10));
        }
    }

    [[nodiscard]] int port() const { return port_; }

    // "rate KBITS at SECONDS": the rate and its instant.
    std::pair<std::uint64_t, double> rateLine() {
        const auto text = process_.line();
        std::istringstream in(text.value_or(""));
        std::string word;
        std::string at;
        std::uint64_t kbits = 0;
        double seconds = 0;
        in >> word >> kbits >> at >> seconds;
        EXPECT_TRUE(in && word == "rate" && at == "at") << text.value_or("(nothing)");
        return {kbits, seconds};
    }

    // SIGTERM, then what it says about each way.
    Totals stop() {
        process_.signal(SIGTERM);
        Totals totals;
        while (const auto text = process_.line()) {
            std::istringstream in(*text);
            std::string first;
            in >> first;
            if (first == "connections") {
                in >> totals.connections;
            } else if (first.find("->") != std::string::npos) {
                std::string bytesWord;
                std::string queueWord;
                WayTotals way;
                in >> bytesWord >> way.bytes >> queueWord >> way.maxQueue;
                EXPECT_TRUE(in && bytesWord == "bytes" && queueWord == "max_queue") << *text;
                totals.ways[first] = way;
            }
        }
        totals.status = process_.wait();
        EXPECT_TRUE(WIFEXITED(totals.status) && WEXITSTATUS(totals.status) == 0) << "status " << totals.status;
        EXPECT_EQ(totals.ways.size(), 2u);
        return totals;
    }

    Process& process() { return process_; }

private:
    Process process_;
    int port_ = 0;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

void setBuffer(int fd, int option, int bytes) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes), 0);
}

void setNonBlocking(int fd) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// The stand-in for the host: a listening socket on a free port.
class Server {
public:
    // A receive buffer (set before listen(), so that accepted sockets have it) keeps what the
    // kernel holds for a server that does not read small and known.
    explicit Server(int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) {
            setBuffer(fd_.get(), SO_RCVBUF, receiveBuffer);
        }
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    [[nodiscard]] int port() const { return port_; }
    // The next connection the relay makes, non-blocking.
    UniqueFd accept() {
        pollfd p{fd_.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, millisecondsUntil(Clock::now() + kPatience)), 1) << "the relay did not connect";
        UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        EXPECT_TRUE(connection);
        return connection;
    }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    int port_ = 0;
};

// A client (the browser's stand-in) connected to the relay, non-blocking once connected.
UniqueFd connectTo(int port, int sendBuffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sendBuffer > 0) {
        setBuffer(fd.get(), SO_SNDBUF, sendBuffer);
    }
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    setNonBlocking(fd.get());
    return fd;
}

std::string pseudoRandomBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// One way through the relay: bytes written on one socket, read on the other; with `thenEnd`, the
// writer shuts its side after the bytes and the reader must see the end right after them.
struct Flow {
    Flow(int from, int to, std::string data, bool thenEnd = false)
        : from(from),
          to(to),
          data(std::move(data)),
          thenEnd(thenEnd) {}

    int from;
    int to;
    std::string data;
    bool thenEnd;
    std::size_t sent = 0;
    bool shut = false;
    std::string got;
    bool ended = false;

    [[nodiscard]] bool done() const {
        return sent == data.size() && got.size() >= data.size() && (!thenEnd || (shut && ended));
    }
};

// Runs the flows at once (as both ends of several connections would) until all are done, or
// one is cut short, or kPatience runs out. Returns when the last byte or end arrived.
double run(std::vector<Flow*> flows) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        std::vector<pollfd> polls;
        std::vector<std::pair<Flow*, bool>> roles; // (flow, writing)
        bool allDone = true;
        for (Flow* f : flows) {
            if (f->sent < f->data.size() || (f->thenEnd && !f->shut)) {
                polls.push_back({f->from, POLLOUT, 0});
                roles.emplace_back(f, true);
            }
            if (f->got.size() < f->data.size() || (f->thenEnd && !f->ended)) {
                polls.push_back({f->to, POLLIN, 0});
                roles.emplace_back(f, false);
            }
            allDone = allDone && f->done();
        }
        if (allDone || polls.empty()) {
            return monotonicSeconds();
        }
        if (::poll(polls.data(), polls.size(), millisecondsUntil(deadline)) <= 0) {
            ADD_FAILURE() << "the flows did not complete in time";
            return monotonicSeconds();
        }
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0) {
                continue;
            }
            Flow& f = *roles[i].first;
            if (roles[i].second) {
                if (f.sent < f.data.size()) {
                    const ssize_t n = ::send(f.from, f.data.data() + f.sent, f.data.size() - f.sent, MSG_NOSIGNAL);
                    if (n > 0) {
                        f.sent += static_cast<std::size_t>(n);
                    } else if (errno != EAGAIN) {
                        ADD_FAILURE() << "send: " << std::strerror(errno);
                        return monotonicSeconds();
                    }
                } else {
                    EXPECT_EQ(::shutdown(f.from, SHUT_WR), 0);
                    f.shut = true;
                }
            } else {
                char chunk[65536];
                const ssize_t n = ::recv(f.to, chunk, sizeof chunk, 0);
                if (n > 0) {
                    f.got.append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    if (!f.thenEnd || f.got.size() != f.data.size()) {
                        ADD_FAILURE() << "the connection ended after " << f.got.size() << " of " << f.data.size()
                                      << " bytes";
                        return monotonicSeconds();
                    }
                    f.ended = true;
                } else if (errno != EAGAIN) {
                    ADD_FAILURE() << "recv: " << std::strerror(errno);
                    return monotonicSeconds();
                }
            }
        }
    }
}

// The bytes, compared without printing hundreds of kilobytes on failure.
void expectSameBytes(const Flow& f) {
    ASSERT_EQ(f.got.size(), f.data.size());
    const auto mismatch = std::mismatch(f.got.begin(), f.got.end(), f.data.begin());
    EXPECT_TRUE(mismatch.first == f.got.end())
        << "first difference at byte " << (mismatch.first - f.got.begin()) << " of " << f.data.size();
}

TEST(WeakLink, BytesPassIntactAndInOrderBothWaysOnSeveralConnections) {
    Server server;
    // A jitter near the delay would reorder packets if the order were not kept.
    Relay relay({"--listen", "0", "--to", std::to_string(server.port()), "--rate", "50000", "--delay", "5", "--jitter",
                 "4", "--seed", "7"});
    constexpr std::size_t kBytes = 300 * 1000;
    constexpr int kConnections = 3;
    std::vector<UniqueFd> clients;
    std::vector<UniqueFd> servers;
    std::vector<Flow> flows;
    flows.reserve(kConnections * 2);
    for (int i = 0; i < kConnections; ++i) {
        // One at a time, so that the i-th connection the server sees is the i-th client's.
        clients.push_back(connectTo(relay.port()));
        servers.push_back(server.accept());
        flows.emplace_back(clients[i].get(), servers[i].get(), pseudoRandomBytes(kBytes, 2 * i + 1));
        flows.emplace_back(servers[i].get(), clients[i].get(), pseudoRandomBytes(kBytes, 2 * i + 2));
    }
    std::vector<Flow*> all;
    for (Flow& f : flows) {
        all.push_back(&f);
    }
    run(all);
    for (const Flow& f : flows) {
        expectSameBytes(f);
    }
    const Totals totals = relay.stop();
    EXPECT_EQ(totals.ways.at("client->server").bytes, kBytes * kConnections);
    EXPECT_EQ(totals.ways.at("server->client").bytes, kBytes * kConnections);
    EXPECT_EQ(totals.connections, static_cast<std::uint64_t>(kConnections));
}

TEST(WeakLink, HalfCloseIsPassedOnAfterTheDataAndTheOtherWayGoesOn) {
    const struct {
        const char* first;
        bool clientFirst;
    } cases[] = {{"client shuts first", true}, {"server shuts first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Server server;
        Relay relay({"--listen", "0", "--to", std::to_string(server.port()), "--rate", "4000", "--delay", "20",
                     "--jitter", "10"});
        const UniqueFd client = connectTo(relay.port());
        const UniqueFd accepted = server.accept();
        // The end is written right after the bytes, while they are still in the relay's queue.
        Flow question{c.clientFirst ? client.get() : accepted.get(), c.clientFirst ? accepted.get() : client.get(),
                      pseudoRandomBytes(50 * 1000, 11), true};
        run({&question});
        expectSameBytes(question);
        EXPECT_TRUE(question.ended);
        // The side that read the end still answers, and its answer and end arrive too.
        Flow answer{question.to, question.from, pseudoRandomBytes(20 * 1000, 12), true};
        run({&answer});
        expectSameBytes(answer);
        EXPECT_TRUE(answer.ended);
        const Totals totals = relay.stop();
        EXPECT_EQ(totals.ways.at(c.clientFirst ? "client->server" : "server->client").bytes, question.data.size());
        EXPECT_EQ(totals.ways.at(c.clientFirst ? "server->client" : "client->server").bytes, answer.data.size());
    }
}

TEST(WeakLink, BottleneckHoldsItsRate) {
    Server server;
    Relay relay({"--listen", "0", "--to", std::to_string(server.port()), "--rate", "80"});
    const UniqueFd client = connectTo(relay.port());
    const UniqueFd accepted = server.accept();
    // 40 kB at 80 kbit/s take 4.0 s on the link, whatever the machine does.
    Flow flow{client.get(), accepted.get(), pseudoRandomBytes(40 * 1000, 3)};
    const double start = monotonicSeconds();
    const double arrived = run({&flow});
    expectSameBytes(flow);
    EXPECT_GE(arrived - start, 3.9);
    relay.stop();
}

TEST(WeakLink, RateScheduleIsPrintedOnTheMonotonicClockAndHolds) {
    Server server;
    const double beforeStart = monotonicSeconds();
    // A stall of one second, then a fast link.
    Relay relay({"--listen", "0", "--to", std::to_string(server.port()), "--rate", "0:1,50000"});
    const auto [firstRate, firstAt] = relay.rateLine();
    EXPECT_EQ(firstRate, 0u);
    EXPECT_GE(firstAt, beforeStart - 1e-6);
    EXPECT_LE(firstAt, monotonicSeconds());
    const UniqueFd client = connectTo(relay.port());
    const UniqueFd accepted = server.accept();
    Flow flow{client.get(), accepted.get(), pseudoRandomBytes(10 * 1000, 4)};
    const double arrived = run({&flow});
    expectSameBytes(flow);
    const auto [secondRate, secondAt] = relay.rateLine();
    EXPECT_EQ(secondRate, 50000u);
    EXPECT_NEAR(secondAt - firstAt, 1.0, 2e-6);
    // Nothing crossed the link while it stalled.
    EXPECT_GE(arrived, secondAt);
    relay.stop();
}

TEST(WeakLink, RouterQueueBoundsWhatTheRelayTakes) {
    const struct {
        std::vector<std::string> queueOption;
        std::uint64_t queue;
    } cases[] = {{{"--queue", "20000"}, 20000}, {{}, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        // Small known buffers on the test's side too, so that the bound below is about the relay.
        constexpr int kBuffer = 16 * 1024;
        Server server(kBuffer);
        std::vector<std::string> options{"--listen", "0", "--to", std::to_string(server.port()), "--rate", "8000"};
        options.insert(options.end(), c.queueOption.begin(), c.queueOption.end());
        Relay relay(options);
        const UniqueFd client = connectTo(relay.port(), kBuffer);
        const UniqueFd accepted = server.accept(); // and never read
        // The client writes whenever its socket takes more. A relay that held whatever it was given
        // would take megabytes at loopback speed; a bounded one stops it at its queue plus a few
        // kernel buffers. The end is the socket taking nothing more for a second: stopping early
        // on a slow machine only makes the count smaller.
        const std::uint64_t limit = c.queue + 256 * 1024;
        const std::string chunk(16 * 1024, 'q');
        std::uint64_t written = 0;
        for (pollfd p{client.get(), POLLOUT, 0}; written <= limit && ::poll(&p, 1, 1000) == 1;) {
            const ssize_t n = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
            written += static_cast<std::uint64_t>(std::max<ssize_t>(n, 0));
        }
        EXPECT_LE(written, limit);
        EXPECT_GT(written, 0u);
        const Totals totals = relay.stop();
        const WayTotals up = totals.ways.at("client->server");
        EXPECT_LE(up.maxQueue, c.queue);
        EXPECT_GT(up.maxQueue, 0u);
        EXPECT_LE(up.bytes, written);
    }
}

TEST(WeakLink, AServerThatIsNotThereResetsTheClient) {
    int port = 0;
    {
        Server gone;
        port = gone.port();
    }
    Relay relay({"--listen", "0", "--to", std::to_string(port), "--rate", "1000"});
    const UniqueFd client = connectTo(relay.port());
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, millisecondsUntil(Clock::now() + kPatience)), 1);
    char byte = 0;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    relay.stop();
}

TEST(WeakLink, BadCommandLinesGetTheUsageAndExitTwo) {
    const std::vector<std::string> good{"--listen", "0", "--to", "9", "--rate", "1000"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = good;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{}, "no arguments"},
        {{"--listen", "0", "--to", "9"}, "--listen, --to and --rate are required"},
        {with({"--listen", "x"}), "--listen takes a number from 0 to 65535, not 'x'"},
        {with({"--to", "0"}), "--to takes a number from 1 to 65535, not '0'"},
        {with({"--rate", "fast"}), "a rate is a whole number of kbit/s"},
        {with({"--rate", "3000:25"}), "the last rate holds to the end"},
        {with({"--rate", "3000,600"}), "every rate but the last needs :SECONDS"},
        {with({"--rate", "3000:0,600"}), "a duration is a number of seconds above 0"},
        {with({"--rate", "3000:nan,600"}), "a duration is a number of seconds above 0"},
        {with({"--rate", "3000:5,,600"}), "a rate is a whole number of kbit/s"},
        {with({"--queue", "0"}), "--queue takes a number from 1 to 1073741824, not '0'"},
        {with({"--delay", "-5"}), "--delay takes a number from 0 to 60000, not '-5'"},
        {with({"--jitter", "1.5"}), "--jitter takes a number from 0 to 60000, not '1.5'"},
        {with({"--seed", "-1"}), "--seed takes a number"},
        {with({"--to-host", "localhost"}), "--to-host takes a numeric address, not 'localhost'"},
        {with({"--delay"}), "missing value for --delay"},
        {with({"--bogus"}), "unknown argument --bogus"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += " '" + a + "'";
        }
        SCOPED_TRACE(shown);
        Process process(c.arguments, true);
        const std::optional<std::string> out = process.line();
        const int status = process.wait();
        const std::string errors = process.errors();
        EXPECT_FALSE(out) << "nothing on standard output, not " << *out;
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
        EXPECT_NE(errors.find("usage: orvane_weak_link --listen PORT"), std::string::npos) << errors;
    }
}

TEST(WeakLink, HelpIsTheUsage) {
    Process process({"--help"}, true);
    const std::optional<std::string> first = process.line();
    EXPECT_EQ(first.value_or(""), "usage: orvane_weak_link --listen PORT --to PORT [--to-host ADDRESS] --rate "
                                  "KBITS[:SECONDS,...]");
    while (process.line()) {
    }
    const int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
