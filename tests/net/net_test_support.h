#pragma once
// Helpers for tests against real network peers: a free port, `openssl s_client` as a child
// process fed by a pipe, and waiting for something that another thread makes true.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::test {

// Generous: CI runs these under sanitizers on two loaded cores. Only a failing test waits this long.
inline constexpr auto kPatience = std::chrono::seconds(60);

// A TCP port that nothing uses right now, chosen below the kernel's ephemeral range: a port from
// that range can turn up as the local port of another test's outgoing connection (the s_client
// floods run beside these tests), and binding a listener to it then fails.
inline std::uint16_t freePort() {
    int ephemeralLow = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &ephemeralLow) != 1) {
            ephemeralLow = 32768;
        }
        std::fclose(range);
    }
    const int low = 10000;
    const int high = std::max(low + 1000, ephemeralLow) - 1;
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    ADD_FAILURE() << "no free TCP port below " << ephemeralLow;
    return 0;
}

// A plain TCP connection to 127.0.0.1:`port`, for peers that speak no TLS; -1 where it fails.
// The caller closes it.
inline int connectToLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An idle TCP connection from `source` (an IPv4 loopback address) to 127.0.0.1:`port` that never
// says a word.
class IdlePeer {
public:
    IdlePeer(const char* source, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~IdlePeer() { ::close(fd_); }
    IdlePeer(const IdlePeer&) = delete;
    IdlePeer& operator=(const IdlePeer&) = delete;
    [[nodiscard]] bool connected() const { return connected_; }
    [[nodiscard]] int fd() const { return fd_; }
    // Whether the server has closed its end (end of stream or reset), without waiting.
    [[nodiscard]] bool droppedByServer() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Idle peers against a listener with 12 pending places, 4 per address: one address past its cap
// is refused at once (its newest go), many addresses past the total lose their oldest.
struct IdleFloodCase {
    const char* name;
    std::vector<const char*> sources;
    std::size_t kept;
    bool newestGo;

    // Whether the listener should have closed peer `i` of this case's peers.
    [[nodiscard]] bool gone(std::size_t i) const { return newestGo ? i >= kept : i < sources.size() - kept; }
};

inline std::vector<IdleFloodCase> idleFloodCases() {
    return {
        {"one address", std::vector<const char*>(40, "127.0.0.9"), 4, true},
        {"many addresses",
         {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5", "127.0.1.6", "127.0.1.7", "127.0.1.8",
          "127.0.1.9", "127.0.1.10", "127.0.1.11", "127.0.1.12", "127.0.1.13", "127.0.1.14", "127.0.1.15", "127.0.1.16",
          "127.0.1.17", "127.0.1.18"},
         12,
         false},
    };
}

// Idle connections from a few loopback addresses, each opened again as soon as the server
// closes it, on a thread of its own: a flood that never lets the server's table rest. The server
// must say nothing before its peer does (readable means closed).
class ChurningFlood {
public:
    ChurningFlood(std::vector<std::string> sources, std::uint16_t port) : sources_(std::move(sources)), port_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~ChurningFlood() {
        stop_ = true;
        thread_.join();
    }
    ChurningFlood(const ChurningFlood&) = delete;
    ChurningFlood& operator=(const ChurningFlood&) = delete;

    // Connections open now, and how many the server has closed so far.
    [[nodiscard]] std::size_t open() const { return open_.load(); }
    [[nodiscard]] std::uint64_t closed() const { return closed_.load(); }

private:
    void run() {
        std::vector<std::unique_ptr<IdlePeer>> peers(sources_.size());
        std::vector<pollfd> watched(peers.size());
        while (!stop_) {
            std::size_t open = 0;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                if (peers[i] && peers[i]->droppedByServer()) {
                    peers[i].reset();
                    ++closed_;
                }
                if (!peers[i]) {
                    peers[i] = std::make_unique<IdlePeer>(sources_[i].c_str(), port_);
                }
                open += peers[i]->connected() ? 1 : 0;
                watched[i] = pollfd{peers[i]->fd(), POLLIN, 0};
            }
            open_ = open;
            // Until the server closes one (or now and then, to notice the end of the test).
            ::poll(watched.data(), watched.size(), 50);
        }
    }

    const std::vector<std::string> sources_;
    const std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::thread thread_;
};

// Polls `condition` until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A child process with its stdin and stdout on pipes; stderr is discarded.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0) << arguments[0];
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~ChildProcess() {
        closeStdin();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(stdout_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    void closeStdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    // Reads until `count` bytes came, the output ended, or patience ran out.
    std::vector<std::uint8_t> read(std::size_t count) {
        std::vector<std::uint8_t> data;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{stdout_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t buffer[4096];
            const auto n = ::read(stdout_, buffer, std::min(sizeof buffer, count - data.size()));
            if (n <= 0) {
                break;
            }
            data.insert(data.end(), buffer, buffer + n);
        }
        return data;
    }

    // Everything until the output ends.
    std::vector<std::uint8_t> readAll() { return read(SIZE_MAX); }

    void terminate() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
        }
    }

    // The exit status, or -1 after a signal.
    int wait() {
        if (pid_ <= 0) {
            return status_;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int status_ = -1;
};

inline std::string hexText(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// `openssl s_client` as the iPad: TLS 1.2, the PSK suite, the key as hex; quiet so that its
// standard output carries only what the server sent, and without interactive commands so that
// any byte can be sent through its standard input.
inline std::vector<std::string>
sClient(std::uint16_t port, const std::string& keyHex, const std::string& identity = "pelix",
        std::vector<std::string> protocol = {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"},
        const std::string& host = "127.0.0.1") {
    std::vector<std::string> arguments = {"openssl",
                                          "s_client",
                                          "-quiet",
                                          "-nocommands",
                                          "-no_ign_eof",
                                          "-connect",
                                          host + ":" + std::to_string(port),
                                          "-psk",
                                          keyHex,
                                          "-psk_identity",
                                          identity};
    arguments.insert(arguments.end(), protocol.begin(), protocol.end());
    return arguments;
}

} // namespace orvane::test
