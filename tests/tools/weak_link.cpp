// orvane_weak_link: a TCP relay that behaves like a poor Wi-Fi link, so that tests and benchmarks
// can put the sender page's connection through one on the loopback. It is a plain relay: the
// bytes pass unchanged (TLS, the browser's Host and Origin), only their timing changes.
//
// Each direction of each relayed connection has, on its own:
//   - a router queue of --queue bytes in front of the bottleneck; the relay reads from the
//     sender only while the queue has room, so the sender's TCP meets the bottleneck as it would
//     on the air (its window closes, its congestion control sees the queue's delay);
//   - the bottleneck: packets of at most 1448 bytes (a TCP segment on a 1500-byte MTU), each
//     taking n * 8 / rate seconds, back to back;
//   - a delay of --delay ms with a uniform jitter of +-(--jitter) ms per packet, order kept;
//   - then the bytes are written to the other side.
// The rate may follow a schedule (a drop in the middle of a run); each change is printed with
// its CLOCK_MONOTONIC time so that a harness can line it up with its own measurements.
//
// One thread, one epoll loop; every delay is a computed instant on CLOCK_MONOTONIC and one
// timerfd wakes the loop at the earliest of them.

#include "platform/io/unique_fd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using orvane::io::UniqueFd;

// An instant on CLOCK_MONOTONIC, as the time since that clock's origin: the same numbers that
// clock_gettime gives any other process, which is what lets a harness compare them with its own.
using Time = std::chrono::nanoseconds;
constexpr Time kNever = Time::max();

Time monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

constexpr const char* kName = "orvane_weak_link";
// A TCP segment's payload on a 1500-byte Ethernet/Wi-Fi MTU with the timestamp option.
constexpr std::size_t kPacketBytes = 1448;
// Small kernel buffers on the relay's own sockets (see setBuffers).
constexpr int kReceiveBuffer = 8 * 1024;
constexpr int kSendBuffer = 16 * 1024;

constexpr const char* kUsage =
    R"(usage: orvane_weak_link --listen PORT --to PORT [--to-host ADDRESS] --rate KBITS[:SECONDS,...]
                        [--queue BYTES] [--delay MS] [--jitter MS] [--seed N]

A TCP relay that behaves like a poor Wi-Fi link, for tests and benchmarks. It listens on
127.0.0.1:PORT (--listen 0 takes a free port) and relays each connection to ADDRESS:PORT
(--to-host, a numeric address, default 127.0.0.1), bytes unchanged. Each direction of each
connection has, on its own:
  a router queue of BYTES (default 65536): the sender is read only while it has room;
  a bottleneck of KBITS kbit/s sending packets of at most 1448 bytes back to back;
  a delay of MS (default 0) plus a uniform jitter of +-MS per packet (default 0), order kept.
--rate 3000:25,600:20,3000 is 3000 kbit/s for 25 s, then 600 for 20 s, then 3000 to the end
(seconds may have decimals; a rate of 0 is a stall). --seed N picks another jitter draw
(default 1). A half-close is passed on after the data before it; a reset ends both sides.

Standard output: "listening PORT" first, then "rate KBITS at SECONDS" for the first rate and
each change (SECONDS on CLOCK_MONOTONIC); on SIGTERM or SIGINT, per direction
"client->server bytes N max_queue N" (bytes passed, largest queue seen), then
"connections N", and exit status 0.
Bad arguments: this text on standard error and exit status 2.
)";

// ---------------------------------------------------------------------------------------------
// Command line

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RateStep {
    std::uint64_t kbits = 0;
    Time duration{0}; // zero for the last step, which holds to the end
};

struct Settings {
    int listenPort = -1;
    int toPort = -1;
    std::string toHost = "127.0.0.1";
    std::vector<RateStep> rates;
    std::size_t queueBytes = 65536;
    Time delay{0};
    Time jitter{0};
    std::uint64_t seed = 1;
};

// The whole text as one number within [low, high], or nothing.
template <typename T>
bool parseNumber(std::string_view text, T low, T high, T& out) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= low) ||
        !(value <= high)) {
        return false;
    }
    out = value;
    return true;
}

template <typename T>
T numberOption(std::string_view option, std::string_view text, T low, T high) {
    T value{};
    if (!parseNumber(text, low, high, value)) {
        throw UsageError(std::string(option) + " takes a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + std::string(text) + "'");
    }
    return value;
}

// "3000:25,600:20.5,3000": rates in kbit/s, each but the last for so many seconds.
std::vector<RateStep> parseRates(std::string_view text) {
    const auto bad = [&](const std::string& why) {
        return UsageError("--rate takes KBITS or a schedule like 3000:25,600:20,3000 (" + why + "), not '" +
                          std::string(text) + "'");
    };
    std::vector<RateStep> steps;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string_view item = text.substr(begin, comma == std::string_view::npos ? text.npos : comma - begin);
        const bool last = comma == std::string_view::npos;
        const std::size_t colon = item.find(':');
        RateStep step;
        if (!parseNumber<std::uint64_t>(item.substr(0, colon), 0, 10'000'000, step.kbits)) {
            throw bad("a rate is a whole number of kbit/s up to 10000000");
        }
        if (colon != std::string_view::npos) {
            if (last) {
                throw bad("the last rate holds to the end and takes no duration");
            }
            double seconds = 0;
            if (!parseNumber(item.substr(colon + 1), 0.0, 1e6, seconds) || !(seconds > 0)) {
                throw bad("a duration is a number of seconds above 0");
            }
            step.duration = std::chrono::duration_cast<Time>(std::chrono::duration<double>(seconds));
        } else if (!last) {
            throw bad("every rate but the last needs :SECONDS");
        }
        steps.push_back(step);
        if (last) {
            return steps;
        }
        begin = comma + 1;
    }
}

Settings parseArguments(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                throw UsageError("missing value for " + std::string(option));
            }
            return argv[++i];
        };
        if (option == "--listen") {
            s.listenPort = numberOption<int>(option, value(), 0, 65535);
        } else if (option == "--to") {
            s.toPort = numberOption<int>(option, value(), 1, 65535);
        } else if (option == "--to-host") {
            s.toHost = value();
        } else if (option == "--rate") {
            s.rates = parseRates(value());
        } else if (option == "--queue") {
            s.queueBytes = numberOption<std::size_t>(option, value(), 1, std::size_t{1} << 30);
        } else if (option == "--delay") {
            s.delay = std::chrono::milliseconds(numberOption<int>(option, value(), 0, 60000));
        } else if (option == "--jitter") {
            s.jitter = std::chrono::milliseconds(numberOption<int>(option, value(), 0, 60000));
        } else if (option == "--seed") {
            s.seed = numberOption<std::uint64_t>(option, value(), 0, UINT64_MAX);
        } else {
            throw UsageError("unknown argument " + std::string(option));
        }
    }
    if (s.listenPort < 0 || s.toPort < 0 || s.rates.empty()) {
        throw UsageError("--listen, --to and --rate are required");
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// The link's model

// Standard output is read by scripts line by line, maybe through a pipe: each line goes out whole
// and at once.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string monotonicSeconds(Time t) {
    char text[64];
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / 1'000'000),
                  static_cast<long long>(micros % 1'000'000));
    return text;
}

// The bottleneck's rate over time, from the relay's start.
class RateSchedule {
public:
    RateSchedule(const std::vector<RateStep>& steps, Time start) {
        Time begin = start;
        for (const RateStep& step : steps) {
            segments_.push_back({begin, step.kbits});
            begin += step.duration;
        }
    }

    [[nodiscard]] std::uint64_t kbitsAt(Time t) const { return segmentAt(t).kbits; }

    // The first instant from t on at which the rate is not zero (a stall ends), or kNever.
    [[nodiscard]] Time firstSendingAt(Time t) const {
        for (auto it = segments_.begin() + (&segmentAt(t) - segments_.data()); it != segments_.end(); ++it) {
            if (it->kbits != 0) {
                return std::max(t, it->begin);
            }
        }
        return kNever;
    }

    [[nodiscard]] Time nextChange() const {
        return announced_ < segments_.size() ? segments_[announced_].begin : kNever;
    }

    // One line per change due by now, with the instant the model switched at (not the moment the
    // loop got to it), which is what a harness lines its measurements up with.
    void announceDue(Time now) {
        for (; announced_ < segments_.size() && segments_[announced_].begin <= now; ++announced_) {
            say("rate " + std::to_string(segments_[announced_].kbits) + " at " +
                monotonicSeconds(segments_[announced_].begin));
        }
    }

private:
    struct Segment {
        Time begin;
        std::uint64_t kbits;
    };

    [[nodiscard]] const Segment& segmentAt(Time t) const {
        const auto after = std::upper_bound(segments_.begin(), segments_.end(), t,
                                            [](Time value, const Segment& s) { return value < s.begin; });
        return after == segments_.begin() ? segments_.front() : *(after - 1);
    }

    std::vector<Segment> segments_;
    std::size_t announced_ = 0;
};

// What every direction of every connection shares.
struct LinkModel {
    const RateSchedule& rates;
    std::size_t queueBytes;
    Time delay;
    Time jitter;
};

// splitmix64: small, and the same draws with every compiler and standard library, so a seed
// names one run on any machine.
std::uint64_t mix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Uniform draws in [-amplitude, +amplitude], one stream per direction of a connection (seed and
// stream number), so that one direction's traffic does not change the other's delays.
class Jitter {
public:
    Jitter(Time amplitude, std::uint64_t seed, std::uint64_t stream) : amplitude_(amplitude) {
        state_ = seed;
        std::uint64_t streamState = stream;
        state_ ^= mix64(streamState);
    }

    Time draw() {
        if (amplitude_.count() == 0) {
            return Time{0};
        }
        const auto span = static_cast<std::uint64_t>(amplitude_.count()) * 2 + 1;
        return Time{static_cast<std::int64_t>(mix64(state_) % span) - amplitude_.count()};
    }

private:
    Time amplitude_;
    std::uint64_t state_;
};

// A FIFO of bytes: written at the back straight by recv(), consumed at the front by send(). The
// consumed front is given back once it is the larger part, so memory follows the content.
class ByteFifo {
public:
    [[nodiscard]] std::size_t size() const { return data_.size() - head_; }
    [[nodiscard]] const char* front() const { return data_.data() + head_; }

    // Space for up to n bytes at the back; trim() gives back what was not filled.
    char* grow(std::size_t n) {
        const std::size_t old = data_.size();
        data_.resize(old + n);
        return data_.data() + old;
    }
    void trim(std::size_t unused) { data_.resize(data_.size() - unused); }

    void consume(std::size_t n) {
        head_ += n;
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        } else if (head_ > 64 * 1024 && head_ > size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

private:
    std::vector<char> data_;
    std::size_t head_ = 0;
};

// Bytes passed and the fullest queue, over all connections, for one way (client to server or back).
struct DirectionTotals {
    std::uint64_t bytes = 0;
    std::size_t maxQueue = 0;
};

enum class Io { Ok, Failed };

// One direction of a relayed connection: from one socket to the other through the queue, the
// bottleneck and the delay. Its bytes sit in one FIFO in the order they pass, in three parts:
//
//     front [ released | in flight | queued ] back
//
// queued: read from the source, waiting in the router's queue (at most --queue bytes);
// in flight: packets on the bottleneck or in the delay, each with its release instant;
// released: due at the destination, waiting for its socket to take them.
// The sockets belong to the Connection, which outlives its directions.
class Direction {
public:
    Direction(int from, int to, const LinkModel& link, Jitter jitter, DirectionTotals& totals)
        : from_(from),
          to_(to),
          link_(link),
          jitter_(jitter),
          totals_(totals) {}

    [[nodiscard]] bool wantsToRead() const { return !sourceEnded_ && queued() < link_.queueBytes; }
    // Released bytes are written as soon as they are due: any left over wait for the socket.
    [[nodiscard]] bool wantsToWrite() const { return released_ > 0; }
    [[nodiscard]] bool finished() const { return shutdownSent_; }

    // Reads what the queue has room for.
    Io read(Time now) {
        while (wantsToRead()) {
            const bool wasEmpty = queued() == 0;
            const std::size_t room = std::min<std::size_t>(link_.queueBytes - queued(), 64 * 1024);
            char* into = fifo_.grow(room);
            const ssize_t n = ::recv(from_, into, room, 0);
            fifo_.trim(room - static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                // Bytes that find the link idle start on it now, not at the instant it fell idle.
                if (wasEmpty) {
                    linkFreeAt_ = std::max(linkFreeAt_, now);
                }
                totals_.maxQueue = std::max(totals_.maxQueue, queued());
            } else if (n == 0) {
                sourceEnded_ = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                return Io::Failed;
            }
        }
        return Io::Ok;
    }

    // Brings the model up to now: packets through the bottleneck and the delay, released bytes
    // to the destination (once `canWrite`, i.e. connected), and the source's end after them.
    Io advance(Time now, bool canWrite) {
        for (;;) {
            for (; !flight_.empty() && flight_.front().release <= now; flight_.pop_front()) {
                released_ += flight_.front().bytes;
                inFlight_ -= flight_.front().bytes;
            }
            if (canWrite && released_ > 0 && write() == Io::Failed) {
                return Io::Failed;
            }
            // While the destination takes nothing the bottleneck stops, as a sender stops when the
            // receiver's window is closed: the queue then fills and the relay stops reading, so
            // the stall reaches the real sender instead of piling up here.
            if (released_ > 0) {
                stalled_ = true;
                break;
            }
            if (stalled_) {
                stalled_ = false;
                linkFreeAt_ = std::max(linkFreeAt_, now);
            }
            if (!startPacket(now)) {
                break;
            }
        }
        if (canWrite && sourceEnded_ && fifo_.size() == 0 && !shutdownSent_) {
            if (::shutdown(to_, SHUT_WR) != 0) {
                return Io::Failed;
            }
            shutdownSent_ = true;
        }
        return Io::Ok;
    }

    // The next instant at which advance() has something to do; kNever if only an event can help.
    [[nodiscard]] Time nextDue() const {
        Time due = flight_.empty() ? kNever : flight_.front().release;
        if (queued() > 0 && released_ == 0) {
            due = std::min(due, link_.rates.firstSendingAt(linkFreeAt_));
        }
        return due;
    }

private:
    [[nodiscard]] std::size_t queued() const { return fifo_.size() - released_ - inFlight_; }

    // One packet from the queue onto the bottleneck if the link is free by now. Its start is the
    // instant the link fell free, not now: a late wake-up of the loop must not slow the link.
    bool startPacket(Time now) {
        if (queued() == 0) {
            return false;
        }
        const Time start = link_.rates.firstSendingAt(linkFreeAt_);
        if (start > now) {
            return false;
        }
        const std::size_t bytes = std::min(queued(), kPacketBytes);
        const std::uint64_t kbits = link_.rates.kbitsAt(start);
        // Rounded up, so that the link is never faster than its rate.
        const Time onAir{(static_cast<std::int64_t>(bytes) * 8'000'000 + static_cast<std::int64_t>(kbits) - 1) /
                         static_cast<std::int64_t>(kbits)};
        linkFreeAt_ = start + onAir;
        // Jitter never reorders: a packet cannot overtake the one before it, nor arrive before it
        // has left the bottleneck.
        const Time release = std::max({lastRelease_, linkFreeAt_, linkFreeAt_ + link_.delay + jitter_.draw()});
        lastRelease_ = release;
        flight_.push_back({release, bytes});
        inFlight_ += bytes;
        return true;
    }

    Io write() {
        while (released_ > 0) {
            const ssize_t n = ::send(to_, fifo_.front(), released_, MSG_NOSIGNAL);
            if (n > 0) {
                fifo_.consume(static_cast<std::size_t>(n));
                released_ -= static_cast<std::size_t>(n);
                totals_.bytes += static_cast<std::uint64_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                return Io::Failed;
            }
        }
        return Io::Ok;
    }

    struct Packet {
        Time release;
        std::size_t bytes;
    };

    int from_;
    int to_;
    const LinkModel& link_;
    Jitter jitter_;
    DirectionTotals& totals_;
    ByteFifo fifo_;
    std::size_t released_ = 0;
    std::size_t inFlight_ = 0;
    std::deque<Packet> flight_;
    Time linkFreeAt_{0};
    Time lastRelease_{0};
    bool stalled_ = false;
    bool sourceEnded_ = false;
    bool shutdownSent_ = false;
};

// ---------------------------------------------------------------------------------------------
// Sockets and the loop

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class Epoll {
public:
    Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!fd_) {
            fail("epoll_create1");
        }
    }
    void control(int operation, int fd, std::uint32_t events, std::uint64_t token) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = token;
        if (::epoll_ctl(fd_.get(), operation, fd, &event) != 0) {
            fail("epoll_ctl");
        }
    }
    [[nodiscard]] int get() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// The kernel's buffers on the relay's sockets are kept small, or they would be a second, hidden
// queue: a large receive buffer would let the sender push far more than --queue into the relay
// before its window closed (the queue would no longer be the router's), and a large send buffer
// behind the delay line would hold bytes that are "delivered" as far as the model knows but not
// yet read by the receiver. Buffers must be set before listen() or connect() for TCP to size its
// window from them; accepted sockets take the listener's.
void setBuffers(int fd) {
    const int receive = kReceiveBuffer;
    const int send = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

// The relay's own writes go out at once: the model has already timed them, and Nagle's algorithm
// would add delays of its own to small packets.
void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A close that sends a reset rather than a FIN: how a reset is passed on to the other side.
void closeWithReset(UniqueFd& fd) {
    if (fd) {
        const linger abortive{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        fd.reset();
    }
}

int socketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// epoll tokens: the fixed descriptors, then two per connection (its id shifted, plus the side).
constexpr std::uint64_t kListenerToken = 1;
constexpr std::uint64_t kSignalToken = 2;
constexpr std::uint64_t kTimerToken = 3;
enum Side : std::uint64_t { kClient = 0, kServer = 1 };

// One relayed connection: the accepted client socket, the socket to the server, and a direction
// each way. It ends on a reset or failure on either side (passed on as a reset to the other), or
// once both directions have passed their end on.
class Connection {
public:
    Connection(std::uint64_t id, UniqueFd client, UniqueFd server, bool connecting, Epoll& epoll, const LinkModel& link,
               std::uint64_t seed, DirectionTotals& upTotals, DirectionTotals& downTotals)
        : id_(id),
          epoll_(epoll),
          connecting_(connecting),
          up_(client.get(), server.get(), link, Jitter(link.jitter, seed, id * 2), upTotals),
          down_(server.get(), client.get(), link, Jitter(link.jitter, seed, id * 2 + 1), downTotals) {
        ends_[kClient].fd = std::move(client);
        ends_[kServer].fd = std::move(server);
        updateInterest();
    }

    [[nodiscard]] bool ended() const { return ended_; }
    [[nodiscard]] Time nextDue() const { return ended_ ? kNever : std::min(up_.nextDue(), down_.nextDue()); }

    void onEvent(Side side, std::uint32_t events, Time now) {
        if (ended_) {
            return;
        }
        End& end = ends_[side];
        if (side == kServer && connecting_) {
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
                return;
            }
            if (socketError(end.fd.get()) != 0) {
                // The server refused or is unreachable: the client learns it as a reset.
                return endWithReset();
            }
            connecting_ = false;
        }
        if ((events & EPOLLERR) != 0 && socketError(end.fd.get()) != 0) {
            return endWithReset();
        }
        Direction& from = side == kClient ? up_ : down_;
        if ((events & (EPOLLIN | EPOLLHUP)) != 0 && from.read(now) == Io::Failed) {
            return endWithReset();
        }
        if ((events & EPOLLHUP) != 0) {
            end.hungUp = true;
        }
    }

    void advance(Time now) {
        if (ended_) {
            return;
        }
        if (up_.advance(now, !connecting_) == Io::Failed || down_.advance(now, true) == Io::Failed) {
            return endWithReset();
        }
        if (up_.finished() && down_.finished()) {
            ended_ = true;
            return;
        }
        updateInterest();
    }

private:
    struct End {
        UniqueFd fd;
        std::uint32_t events = 0;
        bool registered = false;
        // Both ways shut: the socket reports EPOLLHUP on every wait whatever it is asked for.
        bool hungUp = false;
    };

    void endWithReset() {
        closeWithReset(ends_[kClient].fd);
        closeWithReset(ends_[kServer].fd);
        ended_ = true;
    }

    // Level-triggered interest follows what each side can do now: read while its queue has room,
    // write while released bytes wait for it.
    void updateInterest() {
        setInterest(kClient, (up_.wantsToRead() ? EPOLLIN : 0u) | (down_.wantsToWrite() ? EPOLLOUT : 0u));
        setInterest(kServer,
                    (down_.wantsToRead() ? EPOLLIN : 0u) | (connecting_ || up_.wantsToWrite() ? EPOLLOUT : 0u));
    }

    void setInterest(Side side, std::uint32_t events) {
        End& end = ends_[side];
        const std::uint64_t token = (id_ << 2) | side;
        // A hung-up socket with nothing to do would wake the loop without end: it leaves epoll
        // until it has something to do again (reading what is left before the end).
        if (events == 0 && end.hungUp) {
            if (end.registered) {
                epoll_.control(EPOLL_CTL_DEL, end.fd.get(), 0, 0);
                end.registered = false;
            }
            return;
        }
        if (!end.registered) {
            epoll_.control(EPOLL_CTL_ADD, end.fd.get(), events, token);
            end.registered = true;
        } else if (events != end.events) {
            epoll_.control(EPOLL_CTL_MOD, end.fd.get(), events, token);
        }
        end.events = events;
    }

    std::uint64_t id_;
    Epoll& epoll_;
    bool connecting_;
    bool ended_ = false;
    End ends_[2];
    Direction up_;   // client -> server
    Direction down_; // server -> client
};

class Relay {
public:
    explicit Relay(const Settings& settings)
        : settings_(settings),
          start_(monotonicNow()),
          schedule_(settings.rates, start_),
          link_{schedule_, settings.queueBytes, settings.delay, settings.jitter} {
        resolveServer();
        listen();
        watchSignals();
        timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!timer_) {
            fail("timerfd_create");
        }
        epoll_.control(EPOLL_CTL_ADD, timer_.get(), EPOLLIN, kTimerToken);
    }

    // Until SIGTERM or SIGINT; then the totals.
    void run() {
        say("listening " + std::to_string(port_));
        schedule_.announceDue(monotonicNow());
        epoll_event events[64];
        for (bool stop = false; !stop;) {
            const int count = ::epoll_wait(epoll_.get(), events, 64, -1);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("epoll_wait");
            }
            Time now = monotonicNow();
            for (int i = 0; i < count; ++i) {
                const std::uint64_t token = events[i].data.u64;
                if (token == kListenerToken) {
                    acceptAll(now);
                } else if (token == kSignalToken) {
                    stop = true;
                } else if (token == kTimerToken) {
                    std::uint64_t expirations = 0;
                    [[maybe_unused]] const auto n = ::read(timer_.get(), &expirations, sizeof expirations);
                } else if (const auto it = connections_.find(token >> 2); it != connections_.end()) {
                    it->second->onEvent(static_cast<Side>(token & 1), events[i].events, now);
                }
            }
            now = monotonicNow();
            schedule_.announceDue(now);
            Time due = schedule_.nextChange();
            for (auto it = connections_.begin(); it != connections_.end();) {
                it->second->advance(now);
                if (it->second->ended()) {
                    it = connections_.erase(it);
                } else {
                    due = std::min(due, it->second->nextDue());
                    ++it;
                }
            }
            armTimer(due);
        }
        say("client->server bytes " + std::to_string(up_.bytes) + " max_queue " + std::to_string(up_.maxQueue));
        say("server->client bytes " + std::to_string(down_.bytes) + " max_queue " + std::to_string(down_.maxQueue));
        say("connections " + std::to_string(nextId_ - 1));
    }

private:
    void resolveServer() {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(settings_.toHost.c_str(), std::to_string(settings_.toPort).c_str(), &hints, &found) != 0 ||
            found == nullptr) {
            throw UsageError("--to-host takes a numeric address, not '" + settings_.toHost + "'");
        }
        std::memcpy(&server_, found->ai_addr, found->ai_addrlen);
        serverLength_ = found->ai_addrlen;
        ::freeaddrinfo(found);
    }

    void listen() {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listener_) {
            fail("socket");
        }
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setBuffers(listener_.get());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(settings_.listenPort));
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("cannot listen on 127.0.0.1:" + std::to_string(settings_.listenPort));
        }
        if (::listen(listener_.get(), 64) != 0) {
            fail("listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        epoll_.control(EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerToken);
    }

    // The signals arrive as events of the loop, so the totals are printed from the loop itself,
    // never from a handler.
    void watchSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        signals_ = UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!signals_) {
            fail("signalfd");
        }
        epoll_.control(EPOLL_CTL_ADD, signals_.get(), EPOLLIN, kSignalToken);
    }

    void acceptAll(Time now) {
        for (;;) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                fail("accept");
            }
            setNoDelay(client.get());
            UniqueFd server(::socket(server_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!server) {
                fail("socket");
            }
            setBuffers(server.get());
            setNoDelay(server.get());
            bool connecting = false;
            if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&server_), serverLength_) != 0) {
                if (errno != EINPROGRESS) {
                    // Refused at once: the client learns it as a reset, as it would from the server.
                    closeWithReset(client);
                    continue;
                }
                connecting = true;
            }
            const std::uint64_t id = nextId_++;
            auto connection = std::make_unique<Connection>(id, std::move(client), std::move(server), connecting, epoll_,
                                                           link_, settings_.seed, up_, down_);
            connection->advance(now);
            connections_.emplace(id, std::move(connection));
        }
    }

    void armTimer(Time due) {
        itimerspec timing{};
        if (due != kNever) {
            // An instant already past (or zero, which would disarm the timer) fires at once.
            const Time at = std::max(due, Time{1});
            timing.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
            timing.it_value.tv_nsec = static_cast<long>((at % std::chrono::seconds(1)).count());
        }
        if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &timing, nullptr) != 0) {
            fail("timerfd_settime");
        }
    }

    const Settings& settings_;
    Time start_;
    RateSchedule schedule_;
    LinkModel link_;
    sockaddr_storage server_{};
    socklen_t serverLength_ = 0;
    std::uint16_t port_ = 0;
    Epoll epoll_;
    UniqueFd listener_;
    UniqueFd signals_;
    UniqueFd timer_;
    DirectionTotals up_;
    DirectionTotals down_;
    std::uint64_t nextId_ = 1;
    // Declared last: connections go before the epoll, the totals and the model they refer to.
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
};

} // namespace

int main(int argc, char** argv) {
    // A harness that has read the port and closed the pipe must not kill the relay with its next
    // line; sockets are written with MSG_NOSIGNAL anyway.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        if (argc < 2) {
            throw UsageError("no arguments");
        }
        const Settings settings = parseArguments(argc, argv);
        Relay relay(settings);
        relay.run();
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", kName, e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
}
