// Glass-to-app latency of the whole product, with the real processes in between:
//   a paced sender (this program) -> orvane -> orvane-camera -> a PipeWire consumer
//   (this program again, so both ends read the same clock).
// The sender is the tablet's stand-in on the TLS-PSK connection and, in the same run, the
// sender page's stand-in on the page's WebSocket (page_sender.h), one after the other, each
// with pictures of its own indices, so the two paths are measured against the same host.
// The stand-in sends 1080p x264 pictures at 30 a second on an absolute schedule, each carrying
// its index as a row of black and white blocks; the consumer reads the index back from the
// pixels it receives. Added latency is the time from a picture's send to its first arrival at
// the consumer. Encoding is done before the run (a tablet encodes on its own chip), so the
// machine measured spends its CPU on the host and the camera only.
// A real tablet does not send on the dot: --jitter J moves each picture uniformly within ±J ms
// of its place on the schedule (the same draw every run), so the pump's cadence can be judged
// against a sender like that as well as against an exact one.
//
// Usage: orvane_bench_latency --key HEX --port N [--page-port N] [--paths tls,page] [--host ADDR]
//            [--seconds S] [--warmup S] [--jitter MS] [--stream FILE.h264] [--orvane-pid PID]
//            [--camera-pid PID] [--label TEXT] [--latencies FILE] [--microphone DRIFTS]
//            [--microphone-seconds S] [--simulated-minutes M]
// --page-port adds the page path; --paths gives the order of the paths (each gets --seconds
// after its own warm-up). --stream is made (and kept) when it does not exist yet, so runs can
// share one stream; --latencies appends each measured latency in ms, one a line, to FILE.PATH
// (FILE.tls, FILE.page) for pooling several runs, and to FILE.PATH.first one line per run: the
// late pictures of the stream's first seconds and the worst latency among them.
// --microphone DRIFTS adds the phone's microphone (microphone_bench.h) after the video paths: an
// "av" stretch in which the page stand-in sends pictures and 20 ms Opus packets of clicks, a click
// captured at the instant each sixth picture is sent, while an app records from the host's
// microphone node, so that sound and picture are compared where the apps get them; then one
// audio-only case per sender clock in DRIFTS (percent against the computer's: 0,0.5,-0.5), each
// --microphone-seconds long, and the simulated playout for the same clocks over
// --simulated-minutes.
// bench/latency_bench.sh sets up the private session and the two programs around it.

#include "bench/camera_consumer.h"
#include "bench/microphone_bench.h"
#include "bench/page_sender.h"
#include "bench/picture_index.h"
#include "host/audio/microphone.h"
#include "host/web/page_protocol.h"
#include "host/web/page_token.h"
#include "host/wire/stream_reader.h"
#include "host/wire/wire.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/net/tls_psk.h"
#include "tests/video/annex_b.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr int kRate = 30;
constexpr int kOutWidth = 1280;
constexpr int kOutHeight = 720;

// The index row of the latency bench's pictures (picture_index.h).
const bench::IndexLayout kIndexRow = bench::latencyBenchLayout();

using bench::Arrival;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The pictures ----------------------------------------------------------------------------

// One I420 picture: moving diagonal structure with sensor-like noise, so the encoder spends
// its bit rate and the decoder works as it would on a camera picture, and the index row.
void drawPicture(int index, std::vector<std::uint8_t>& picture, std::uint32_t& noise) {
    const int chromaWidth = kSourceWidth / 2;
    const int chromaHeight = kSourceHeight / 2;
    picture.resize(static_cast<std::size_t>(kSourceWidth) * kSourceHeight * 3 / 2);
    std::uint8_t* y = picture.data();
    std::uint8_t* u = y + static_cast<std::size_t>(kSourceWidth) * kSourceHeight;
    std::uint8_t* v = u + static_cast<std::size_t>(chromaWidth) * chromaHeight;
    for (int row = 0; row < kSourceHeight; ++row) {
        std::uint8_t* line = y + static_cast<std::size_t>(row) * kSourceWidth;
        for (int x = 0; x < kSourceWidth; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const int base = 64 + ((x + 2 * row + 6 * index) & 127);
            line[x] = static_cast<std::uint8_t>(base + static_cast<int>(noise & 15) - 8);
        }
    }
    for (int row = 0; row < chromaHeight; ++row) {
        for (int x = 0; x < chromaWidth; ++x) {
            const auto at = static_cast<std::size_t>(row) * chromaWidth + x;
            u[at] = static_cast<std::uint8_t>(96 + ((x + index) & 63));
            v[at] = static_cast<std::uint8_t>(96 + ((row + 2 * index) & 63));
        }
    }
    bench::drawIndex(kIndexRow, index, y, kSourceWidth, u, v, chromaWidth);
}

// Encodes `count` pictures with x264 as a tablet would send them: no B-frames, zero latency,
// a key picture every two seconds, 6 Mbit/s.
bool makeStream(const std::string& path, int count) {
    const std::string partial = path + ".partial";
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " +
        std::to_string(kSourceWidth) + "x" + std::to_string(kSourceHeight) + " -r " + std::to_string(kRate) +
        " -i - -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 60 -b:v 6M -maxrate 6M -bufsize 3M "
        "-pix_fmt yuv420p -f h264 '" +
        partial + "'";
    FILE* encoder = ::popen(command.c_str(), "w");
    if (encoder == nullptr) {
        return false;
    }
    std::vector<std::uint8_t> picture;
    std::uint32_t noise = 2463534242U;
    bool written = true;
    for (int i = 0; i < count && written; ++i) {
        drawPicture(i, picture, noise);
        written = std::fwrite(picture.data(), 1, picture.size(), encoder) == picture.size();
    }
    if (::pclose(encoder) != 0 || !written) {
        return false;
    }
    std::filesystem::rename(partial, path);
    return true;
}

// ---- The tablet stand-in ---------------------------------------------------------------------

// A sender of either kind, as the run drives it.
class StandIn {
public:
    virtual ~StandIn() = default;
    virtual void connect() = 0;
    [[nodiscard]] virtual bool ready() const = 0;
    [[nodiscard]] virtual bool lost() const = 0;
    [[nodiscard]] virtual int demand() const = 0;
    virtual void send(std::vector<std::uint8_t> message) = 0;
};

class Tablet final : public StandIn {
public:
    Tablet(std::string host, std::uint16_t port, std::vector<std::uint8_t> key)
        : host_(std::move(host)),
          port_(port),
          parameters_{std::move(key), "pelix"} {}

    ~Tablet() override {
        queue_->post([this] {
            if (connection_) {
                connection_->setStateHandler({});
                connection_->cancel();
                connection_.reset();
            }
        });
        // The queue's destructor runs what was posted, then joins.
    }

    void connect() override {
        queue_->post([this] {
            connection_ = net::makeTlsClientConnection(host_, port_, parameters_);
            if (!connection_) {
                std::fprintf(stderr, "orvane_bench_latency: TLS set-up failed\n");
                std::exit(1);
            }
            connection_->setStateHandler([this](net::Connection::State state, const std::string& error) {
                if (state == net::Connection::State::ready) {
                    ready_ = true;
                    readNextMessage(connection_, [this](Wire::Kind kind, std::vector<std::uint8_t> payload) {
                        if (kind == Wire::Kind::demand && payload.size() == 1) {
                            demand_ = payload[0];
                        }
                    });
                } else if (state == net::Connection::State::failed || state == net::Connection::State::cancelled) {
                    if (ready_) {
                        std::fprintf(stderr, "orvane_bench_latency: the host closed the connection %s\n",
                                     error.c_str());
                    }
                    ready_ = false;
                    lost_ = true;
                }
            });
            connection_->start(queue_);
        });
    }

    [[nodiscard]] bool ready() const override { return ready_; }
    [[nodiscard]] bool lost() const override { return lost_; }
    [[nodiscard]] int demand() const override { return demand_; }

    void send(std::vector<std::uint8_t> message) override {
        queue_->post([this, message = std::move(message)]() mutable {
            if (connection_ && ready_) {
                connection_->send(std::move(message));
            }
        });
    }

private:
    std::string host_;
    std::uint16_t port_;
    net::TlsPskParameters parameters_;
    std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>("bench.tablet");
    std::shared_ptr<net::Connection> connection_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> lost_{false};
    std::atomic<int> demand_{0};
};

// ---- The page stand-in ----------------------------------------------------------------------

class Page final : public StandIn {
public:
    Page(std::string host, std::uint16_t port, const std::vector<std::uint8_t>& key)
        : sender_(std::move(host), port, web::pageToken(key)) {}
    void connect() override { sender_.connect(); }
    [[nodiscard]] bool ready() const override { return sender_.ready(); }
    [[nodiscard]] bool lost() const override { return sender_.lost(); }
    [[nodiscard]] int demand() const override { return sender_.demand(); }
    [[nodiscard]] int microphoneDemand() const { return sender_.microphoneDemand(); }
    void send(std::vector<std::uint8_t> message) override { sender_.send(std::move(message)); }

private:
    bench::PageSender sender_;
};

// ---- The processes measured ------------------------------------------------------------------

struct ProcessSample {
    double cpuSeconds = 0;
    double rssMegabytes = 0;
    unsigned long long minorFaults = 0;
    bool present = false;
};

ProcessSample sample(pid_t pid) {
    ProcessSample out;
    if (pid <= 0) {
        return out;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return out;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on; minflt is the 10th, utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 10)
            out.minorFaults = std::stoull(field);
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            out.rssMegabytes = std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    out.present = true;
    return out;
}

// How many mappings of `pid` name `what`; -1 when they cannot be read.
int countMappings(pid_t pid, const std::string& what) {
    if (pid <= 0) {
        return -1;
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) {
        return -1;
    }
    int count = 0;
    std::string line;
    while (std::getline(maps, line)) {
        count += line.find(what) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- Figures ---------------------------------------------------------------------------------

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 47823;
    std::uint16_t pagePort = 0;
    std::vector<std::string> paths{"tls", "page"};
    std::vector<std::uint8_t> key;
    double seconds = 20;
    double warmup = 3;
    double jitter = 0;
    std::string stream;
    pid_t orvanePid = 0;
    pid_t cameraPid = 0;
    std::string label = "run";
    std::string latencies;
    std::optional<std::vector<double>> microphone; // the sender clocks of the audio-only cases, in %
    double microphoneSeconds = 60;
    double simulatedMinutes = 10;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "orvane_bench_latency: %s\n"
                 "usage: orvane_bench_latency --key HEX --port N [--page-port N] [--paths tls,page] [--host ADDR]\n"
                 "           [--seconds S] [--warmup S] [--jitter MS] [--stream FILE.h264] [--orvane-pid PID]\n"
                 "           [--camera-pid PID] [--label TEXT] [--latencies FILE] [--microphone DRIFTS]\n"
                 "           [--microphone-seconds S] [--simulated-minutes M]\n",
                 problem);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage(("missing value for " + arg).c_str());
        }
        const std::string value = argv[++i];
        if (arg == "--host")
            options.host = value;
        else if (arg == "--port")
            options.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        else if (arg == "--page-port")
            options.pagePort = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        else if (arg == "--paths") {
            options.paths.clear();
            std::istringstream names(value);
            std::string name;
            while (std::getline(names, name, ',')) {
                if (name != "tls" && name != "page")
                    usage("--paths takes tls and page, in the order to run them");
                options.paths.push_back(name);
            }
        } else if (arg == "--key") {
            if (value.size() != 64)
                usage("--key takes 64 hex digits");
            for (std::size_t at = 0; at < value.size(); at += 2) {
                options.key.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(at, 2), nullptr, 16)));
            }
        } else if (arg == "--seconds")
            options.seconds = std::max(1.0, std::atof(value.c_str()));
        else if (arg == "--warmup")
            options.warmup = std::max(0.0, std::atof(value.c_str()));
        else if (arg == "--jitter") {
            options.jitter = std::atof(value.c_str());
            // Beyond half a period two pictures could swap places on the wire.
            if (!(options.jitter >= 0 && options.jitter < 500.0 / kRate))
                usage("--jitter takes 0 up to half a picture's period in ms");
        } else if (arg == "--stream")
            options.stream = value;
        else if (arg == "--orvane-pid")
            options.orvanePid = std::atoi(value.c_str());
        else if (arg == "--camera-pid")
            options.cameraPid = std::atoi(value.c_str());
        else if (arg == "--label")
            options.label = value;
        else if (arg == "--latencies")
            options.latencies = value;
        else if (arg == "--microphone") {
            options.microphone.emplace();
            std::istringstream drifts(value);
            std::string drift;
            while (std::getline(drifts, drift, ',')) {
                char* end = nullptr;
                const double percent = std::strtod(drift.c_str(), &end);
                // Beyond 5 % no phone's clock goes, and a packet's length would not tell its place.
                if (end == drift.c_str() || *end != '\0' || !(std::abs(percent) <= 5))
                    usage("--microphone takes sender clocks in percent, e.g. 0,0.5,-0.5");
                options.microphone->push_back(percent);
            }
        } else if (arg == "--microphone-seconds")
            options.microphoneSeconds = std::max(10.0, std::atof(value.c_str()));
        else if (arg == "--simulated-minutes")
            options.simulatedMinutes = std::max(0.0, std::atof(value.c_str()));
        else
            usage(("unknown argument " + arg).c_str());
    }
    if (options.key.empty())
        usage("--key is required");
    if (options.pagePort == 0) {
        std::erase(options.paths, "page");
    }
    if (options.paths.empty())
        usage("no path to measure (the page path needs --page-port)");
    if (options.microphone && options.pagePort == 0)
        usage("the microphone comes over the page's WebSocket: --microphone needs --page-port");
    return options;
}

template <class Condition>
bool waitFor(double seconds, Condition condition) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether an access unit (length-prefixed NAL units) holds an IDR slice: a sender's first picture.
bool isKeyPicture(const std::vector<std::uint8_t>& unit) {
    std::size_t at = 0;
    while (at + 4 < unit.size()) {
        const std::size_t size = (std::size_t{unit[at]} << 24) | (std::size_t{unit[at + 1]} << 16) |
                                 (std::size_t{unit[at + 2]} << 8) | unit[at + 3];
        if ((unit[at + 4] & 0x1F) == 5) {
            return true;
        }
        at += 4 + size;
    }
    return false;
}

// One path's stretch of the run: its sender, its pictures (stream indices first .. first +
// count) and what was sampled while they went.
struct Phase {
    std::string path;
    int first = 0;
    std::vector<Clock::time_point> sentAt;
    Clock::time_point start;
    ProcessSample orvane0, camera0, orvane1, camera1, orvaneFirst0, cameraFirst0, orvaneFirst1, cameraFirst1;
    double windowSeconds = 0;
    int surfaces = -1;
    bool lost = false;
    std::string loadAtStart;
    std::string loadAtEnd;
};

constexpr double kFirstSeconds = 5;
constexpr double kOpeningSeconds = 3;

struct Figures {
    std::vector<double> latencies;
};

// Prints one path's figures from the consumer's arrivals and appends its latencies.
Figures reportPhase(const Options& options, const Phase& phase, const std::vector<Arrival>& arrivals, int warmupCount,
                    int count, Clock::duration period, const ProcessSample& orvaneIdle0,
                    const ProcessSample& orvaneIdle1, const ProcessSample& cameraIdle0,
                    const ProcessSample& cameraIdle1, double idleSeconds) {
    const int firstCount = std::min(count, static_cast<int>(std::lround(kFirstSeconds * kRate)));
    const auto& sentAt = phase.sentAt;
    const auto windowStart = sentAt[static_cast<std::size_t>(warmupCount)];
    const auto windowEnd = phase.start + count * period;
    std::vector<std::optional<Clock::time_point>> firstSeen(static_cast<std::size_t>(count));
    std::vector<double> intervals;
    std::vector<double> newIntervals;
    int repeated = 0;
    int unreadable = 0;
    int buffers = 0;
    std::optional<Arrival> previous;
    std::optional<Clock::time_point> previousNew;
    for (const auto& arrival : arrivals) {
        const int index = arrival.index - phase.first;
        if (arrival.index >= 0 && index >= 0 && index < count && !firstSeen[static_cast<std::size_t>(index)]) {
            firstSeen[static_cast<std::size_t>(index)] = arrival.at;
        }
        const bool inWindow = arrival.at >= windowStart && arrival.at <= windowEnd;
        if (inWindow) {
            ++buffers;
            if (arrival.index < 0) {
                ++unreadable;
            }
            if (previous) {
                intervals.push_back(msBetween(previous->at, arrival.at));
                if (arrival.index >= 0 && arrival.index == previous->index) {
                    ++repeated;
                }
            }
            const bool isNew = arrival.index >= 0 && (!previous || arrival.index != previous->index);
            if (isNew && previousNew) {
                newIntervals.push_back(msBetween(*previousNew, arrival.at));
            }
            if (isNew) {
                previousNew = arrival.at;
            }
        }
        previous = arrival;
    }
    Figures figures;
    auto& latencies = figures.latencies;
    int lost = 0;
    for (int i = warmupCount; i < count; ++i) {
        const auto& seen = firstSeen[static_cast<std::size_t>(i)];
        if (seen) {
            latencies.push_back(msBetween(sentAt[static_cast<std::size_t>(i)], *seen));
        } else {
            ++lost;
        }
    }
    const int measured = count - warmupCount;

    // The stream's first seconds, warm-up included: a picture there is late when it takes more
    // than 10 ms longer than the steady state's median, which already holds a picture's decode
    // time and the hops. Lost ones count as late.
    const double lateAbove = percentile(latencies, 50) + 10;
    int firstLate = 0;
    int firstLost = 0;
    double firstWorst = 0;
    std::vector<std::string> lateOnes;
    for (int i = 0; i < firstCount; ++i) {
        const auto& seen = firstSeen[static_cast<std::size_t>(i)];
        const double latency = seen ? msBetween(sentAt[static_cast<std::size_t>(i)], *seen) : INFINITY;
        firstLost += seen ? 0 : 1;
        firstWorst = seen ? std::max(firstWorst, latency) : firstWorst;
        if (latency > lateAbove) {
            ++firstLate;
            if (lateOnes.size() < 8) {
                char text[48];
                if (seen) {
                    std::snprintf(text, sizeof text, "#%d %.0f", i, latency);
                } else {
                    std::snprintf(text, sizeof text, "#%d lost", i);
                }
                lateOnes.emplace_back(text);
            }
        }
    }
    // The stream's first 3 s on their own, set against the steady run's figures: what the first
    // pictures pay for work left to them (buffers made, memory touched for the first time).
    std::vector<double> opening;
    const int openingCount = std::min(count, static_cast<int>(std::lround(kOpeningSeconds * kRate)));
    for (int i = 0; i < openingCount; ++i) {
        if (const auto& seen = firstSeen[static_cast<std::size_t>(i)]) {
            opening.push_back(msBetween(sentAt[static_cast<std::size_t>(i)], *seen));
        }
    }
    if (!options.latencies.empty()) {
        std::ofstream opened(options.latencies + "." + phase.path + ".opening", std::ios::app);
        for (const double latency : opening) {
            opened << latency << "\n";
        }
        std::ofstream out(options.latencies + "." + phase.path, std::ios::app);
        for (const double latency : latencies) {
            out << latency << "\n";
        }
        std::ofstream first(options.latencies + "." + phase.path + ".first", std::ios::app);
        first << firstLate << " " << firstWorst << "\n";
    }

    const auto percent = [](double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
    std::printf("%s, %s path: %d pictures of 1080p x264 at %d/s (%s) measured after %d of warm-up (load %s at "
                "start, %s at end)\n",
                options.label.c_str(), phase.path == "tls" ? "tablet's TLS" : "sender page's WebSocket", measured,
                kRate,
                options.jitter > 0 ? ("sender jitter ±" + std::to_string(std::lround(options.jitter)) + " ms").c_str()
                                   : "exact sender",
                warmupCount, phase.loadAtStart.c_str(), phase.loadAtEnd.c_str());
    std::printf("  added latency ms   p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(latencies, 50),
                percentile(latencies, 90), percentile(latencies, 99), percentile(latencies, 100));
    std::printf(
        "  first %.0f s latency  p50 %.1f  p99 %.1f  max %.1f ms (%d of %d arrived); whole run p99 %.1f  max %.1f\n",
        kOpeningSeconds, percentile(opening, 50), percentile(opening, 99), percentile(opening, 100),
        static_cast<int>(opening.size()), openingCount, percentile(latencies, 99), percentile(latencies, 100));
    std::printf("  pictures           lost %d (%.2f %%)  shown twice %d (%.2f %%)  unreadable buffers %d of %d\n", lost,
                percent(lost, measured), repeated, percent(repeated, measured), unreadable, buffers);
    std::printf(
        "  consumer interval  p1 %.1f  p50 %.1f  p99 %.1f  max %.1f ms; between new pictures p1 %.1f  p99 %.1f ms\n",
        percentile(intervals, 1), percentile(intervals, 50), percentile(intervals, 99), percentile(intervals, 100),
        percentile(newIntervals, 1), percentile(newIntervals, 99));
    std::string lateList;
    for (const auto& one : lateOnes) {
        lateList += (lateList.empty() ? " (" : ", ") + one;
    }
    if (!lateList.empty()) {
        lateList += firstLate > static_cast<int>(lateOnes.size()) ? ", ...)" : ")";
    }
    std::printf("  first %.0f s          late %d of %d (over %.1f ms, %d of them lost)%s; worst arrival %.1f ms\n",
                kFirstSeconds, firstLate, firstCount, lateAbove, firstLost, lateList.c_str(), firstWorst);
    if (phase.surfaces >= 0) {
        std::printf("  orvane surfaces    %d mapped at the end of streaming\n", phase.surfaces);
    }
    const auto report = [&](const char* name, const ProcessSample& idle0, const ProcessSample& idle1,
                            const ProcessSample& s0, const ProcessSample& s1) {
        if (!s0.present || !s1.present) {
            return;
        }
        std::printf("  %-18s CPU %.1f %% of a core streaming, %.1f %% idle; RSS %.1f MB streaming, %.1f MB idle\n",
                    name, percent(s1.cpuSeconds - s0.cpuSeconds, phase.windowSeconds),
                    percent(idle1.cpuSeconds - idle0.cpuSeconds, idleSeconds), s1.rssMegabytes, idle1.rssMegabytes);
    };
    report("orvane", orvaneIdle0, orvaneIdle1, phase.orvane0, phase.orvane1);
    report("orvane-camera", cameraIdle0, cameraIdle1, phase.camera0, phase.camera1);
    const auto faults =
        [&](const char* name, const ProcessSample& first0, const ProcessSample& first1, const ProcessSample& end) {
        if (!first0.present || !first1.present || !end.present || count <= firstCount) {
            return;
        }
        std::printf("  %-18s page faults a picture: %.1f in the first %.0f s, %.1f after\n", name,
                    static_cast<double>(first1.minorFaults - first0.minorFaults) / firstCount, kFirstSeconds,
                    static_cast<double>(end.minorFaults - first1.minorFaults) / (count - firstCount));
    };
    faults("orvane", phase.orvaneFirst0, phase.orvaneFirst1, phase.orvane1);
    faults("orvane-camera", phase.cameraFirst0, phase.cameraFirst1, phase.camera1);
    return figures;
}

// The host makes its decoder for the parameter sets before the first picture; on a busy machine
// that can take longer than the gap a tablet leaves, and then the faults of making it would be
// counted as the first pictures'. So the pictures start once the host's page faults have settled
// (1 to 4 s).
void waitForDecoder(pid_t orvanePid) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto last = sample(orvanePid);
    waitFor(3, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = sample(orvanePid);
        const bool settled = now.minorFaults - last.minorFaults < 50;
        last = now;
        return settled;
    });
}

// ---- Sound against picture -------------------------------------------------------------------

// A stretch in which the page stand-in sends pictures and its microphone together: picture i
// leaves at start + i/30 s and the sound captured at that instant is sample 1600 i of the click
// track, so the click at each sixth picture was captured as that picture was sent: a flash and a
// click at once, the picture recognised by its index as a flash would be by its brightness.
struct AvRun {
    int first = 0; // the stream's index of picture 0
    Clock::time_point start;
    std::vector<Clock::time_point> sentAt;
    bench::ClickTrack track;
    std::vector<bench::Onset> onsets;
    std::vector<bench::Onset> referenceOnsets;
    std::vector<double> cycleLags;
    int quantum = 0;
    std::string loadAtStart;
    std::string loadAtEnd;
};

constexpr std::int64_t kSamplesPerPicture = bench::kAudioRate / kRate;
static_assert(bench::kClickEvery % kSamplesPerPicture == 0, "a click falls on a picture");

std::optional<AvRun> sendAv(const Options& options, int first, int count, const std::vector<std::uint8_t>& params,
                            const test::H264Stream& cut, Clock::duration period) {
    AvRun run;
    run.first = first;
    Page page(options.host, options.pagePort, options.key);
    page.connect();
    if (!waitFor(15, [&] { return page.ready() || page.lost(); }) || !page.ready()) {
        std::fprintf(stderr, "orvane_bench_latency: no page connection for sound and picture\n");
        return std::nullopt;
    }
    std::string failure;
    const auto reference = bench::makeReferencePlayout(failure);
    if (!reference) {
        std::fprintf(stderr, "orvane_bench_latency: no reference playout node: %s\n", failure.c_str());
        return std::nullopt;
    }
    bench::AudioRecorder app("orvane.microphone");
    bench::AudioRecorder referenceApp(bench::kReferenceNode);
    if (!app.start() || !referenceApp.start()) {
        std::fprintf(stderr, "orvane_bench_latency: the recording apps did not start\n");
        return std::nullopt;
    }
    if (!waitFor(20, [&] {
            return page.demand() == static_cast<int>(Wire::Demand::meeting) && page.microphoneDemand() == 1 &&
                   reference->recording();
        })) {
        std::fprintf(stderr,
                     "orvane_bench_latency: the host did not ask the page for pictures and sound (camera %d, "
                     "microphone %d)\n",
                     page.demand(), page.microphoneDemand());
        return std::nullopt;
    }
    run.loadAtStart = loadAverage();
    page.send(params);
    waitForDecoder(options.orvanePid);
    run.track = bench::makeClickTrack(count * kSamplesPerPicture, 0, bench::kClickEvery);
    run.sentAt.resize(static_cast<std::size_t>(count));
    run.start = Clock::now() + std::chrono::milliseconds(100);
    const auto packetPeriod = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bench::kPacketSamples) / bench::kAudioRate));
    const std::int64_t origin = 3'000'000'000; // the page's clock at the first sample, in µs
    std::size_t picture = 0;
    std::size_t packet = 0;
    while (picture < run.sentAt.size() || packet < run.track.packets.size()) {
        const auto pictureAt = run.start + static_cast<int>(picture) * period;
        // A packet leaves once its last sample is captured, as the page's does.
        const auto packetAt = run.start + static_cast<int>(packet + 1) * packetPeriod;
        if (picture < run.sentAt.size() && (packet >= run.track.packets.size() || pictureAt <= packetAt)) {
            std::this_thread::sleep_until(pictureAt);
            run.sentAt[picture] = Clock::now();
            page.send(encodeMessage(Wire::Kind::frame, cut.accessUnits[static_cast<std::size_t>(first) + picture]));
            ++picture;
        } else {
            std::this_thread::sleep_until(packetAt);
            audio::AudioPacket message;
            message.codec = audio::AudioPacket::Codec::opus;
            message.captureMicros =
                origin + static_cast<std::int64_t>(packet) * bench::kPacketSamples * 1'000'000 / bench::kAudioRate;
            message.data = run.track.packets[packet];
            page.send(web::encodeAudioMessage(message));
            reference->push(message);
            ++packet;
        }
    }
    run.loadAtEnd = loadAverage();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // stragglers
    app.stop();
    referenceApp.stop();
    if (page.lost() || app.failed()) {
        std::fprintf(stderr, "orvane_bench_latency: the page or the recording app was cut off\n");
        return std::nullopt;
    }
    run.onsets = app.onsets();
    run.referenceOnsets = referenceApp.onsets();
    run.cycleLags = app.cycleLags();
    run.quantum = app.quantum();
    return run;
}

// Sound against picture where the apps get them, for the clicks after the warm-up.
void reportAv(const Options& options, const AvRun& run, const std::vector<Arrival>& arrivals, int warmupCount,
              int count) {
    std::vector<std::optional<Clock::time_point>> firstSeen(static_cast<std::size_t>(count));
    for (const auto& arrival : arrivals) {
        const int index = arrival.index - run.first;
        if (arrival.index >= 0 && index >= 0 && index < count && !firstSeen[static_cast<std::size_t>(index)]) {
            firstSeen[static_cast<std::size_t>(index)] = arrival.at;
        }
    }
    std::vector<Clock::time_point> capturedAt;
    for (const auto click : run.track.clicks) {
        capturedAt.push_back(run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(click) / bench::kAudioRate)));
    }
    const auto heard = bench::matchClicks(capturedAt, run.onsets,
                                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              0.9 * static_cast<double>(bench::kClickEvery) / bench::kAudioRate)));
    const auto heardReference =
        bench::matchClicks(capturedAt, run.referenceOnsets,
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                               0.9 * static_cast<double>(bench::kClickEvery) / bench::kAudioRate)));
    std::vector<double> offsets;
    std::vector<double> soundLatencies;
    std::vector<double> referenceLatencies;
    std::vector<double> pictureLatencies;
    int pairs = 0;
    int unheard = 0;
    int unseen = 0;
    for (std::size_t j = 0; j < run.track.clicks.size(); ++j) {
        const auto picture = static_cast<std::size_t>(run.track.clicks[j] / kSamplesPerPicture);
        if (picture < static_cast<std::size_t>(warmupCount) || picture >= static_cast<std::size_t>(count)) {
            continue;
        }
        ++pairs;
        const auto& sound = heard.heard[j];
        const auto& seen = firstSeen[picture];
        unheard += sound ? 0 : 1;
        unseen += seen ? 0 : 1;
        if (sound) {
            soundLatencies.push_back(msBetween(capturedAt[j], *sound));
        }
        if (const auto& at = heardReference.heard[j]) {
            referenceLatencies.push_back(msBetween(capturedAt[j], *at));
        }
        if (seen) {
            pictureLatencies.push_back(msBetween(run.sentAt[picture], *seen));
        }
        if (sound && seen) {
            offsets.push_back(msBetween(*seen, *sound));
        }
    }
    if (!options.latencies.empty()) {
        std::ofstream out(options.latencies + ".av", std::ios::app);
        for (const double offset : offsets) {
            out << offset << "\n";
        }
    }
    const double worst = offsets.empty() ? NAN
                                         : std::max(std::abs(*std::min_element(offsets.begin(), offsets.end())),
                                                    std::abs(*std::max_element(offsets.begin(), offsets.end())));
    const auto within = std::count_if(offsets.begin(), offsets.end(), [](double o) { return std::abs(o) <= 40; });
    std::printf("%s, sound against picture: the page stand-in sends pictures and 20 ms Opus packets, a click captured "
                "as each sixth picture is sent; %d pairs after %d pictures of warm-up (load %s at start, %s at "
                "end)\n",
                options.label.c_str(), pairs, warmupCount, run.loadAtStart.c_str(), run.loadAtEnd.c_str());
    std::printf("  sound - picture at the apps  p1 %+.1f  p50 %+.1f  p99 %+.1f ms, worst %.1f ms; %d of %d within "
                "40 ms (goal all within +-40 ms: %s)\n",
                bench::percentileOf(offsets, 1), bench::percentileOf(offsets, 50), bench::percentileOf(offsets, 99),
                worst, static_cast<int>(within), pairs,
                within == pairs && unheard == 0 && unseen == 0 ? "met" : "missed");
    std::printf("  click latency      p50 %.1f  p99 %.1f ms (clicks not heard %d); the reference playout in this "
                "process p50 %.1f  p99 %.1f ms\n",
                bench::percentileOf(soundLatencies, 50), bench::percentileOf(soundLatencies, 99), unheard,
                bench::percentileOf(referenceLatencies, 50), bench::percentileOf(referenceLatencies, 99));
    std::printf("  picture latency    p50 %.1f  p99 %.1f ms (pictures not seen %d); graph quantum %d samples, cycle "
                "start -> app p50 %.1f ms\n",
                bench::percentileOf(pictureLatencies, 50), bench::percentileOf(pictureLatencies, 99), unseen,
                run.quantum, bench::percentileOf(run.cycleLags, 50));
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    const int warmupCount = static_cast<int>(std::lround(options.warmup * kRate));
    const int count = warmupCount + static_cast<int>(std::lround(options.seconds * kRate));
    // Each path begins at a key picture, as a new sender does: at most a key interval (2 s) apart.
    constexpr int kKeyInterval = 2 * kRate;
    const int paths = static_cast<int>(options.paths.size());
    // Sound against picture takes a stretch of pictures of its own.
    const int stretches = paths + (options.microphone ? 1 : 0);
    const int needed = stretches * (count + kKeyInterval);
    if (needed > kIndexRow.largestIndex()) {
        usage("too many pictures for a 16-bit index");
    }

    // The stream: made once, shared by runs that name the same file.
    std::string streamPath = options.stream;
    std::filesystem::path scratch;
    if (streamPath.empty()) {
        scratch = std::filesystem::temp_directory_path() / ("orvane-latency-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch);
        streamPath = (scratch / "stream.h264").string();
    }
    std::ifstream probe(streamPath, std::ios::binary);
    test::H264Stream cut;
    if (probe) {
        const test::Bytes bytes{std::istreambuf_iterator<char>(probe), std::istreambuf_iterator<char>()};
        cut = test::cutIntoMessages(bytes);
    }
    if (cut.accessUnits.size() < static_cast<std::size_t>(needed)) {
        std::printf("encoding %d pictures of 1080p x264 with their indices...\n", needed);
        std::fflush(stdout);
        if (!makeStream(streamPath, needed)) {
            std::fprintf(stderr, "orvane_bench_latency: ffmpeg (libx264) failed to make the stream\n");
            return 1;
        }
        std::ifstream in(streamPath, std::ios::binary);
        const test::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        cut = test::cutIntoMessages(bytes);
    }
    std::vector<Phase> phases(static_cast<std::size_t>(paths));
    int next = 0;
    for (int p = 0; p < paths; ++p) {
        while (next < static_cast<int>(cut.accessUnits.size()) &&
               !isKeyPicture(cut.accessUnits[static_cast<std::size_t>(next)])) {
            ++next;
        }
        phases[static_cast<std::size_t>(p)].path = options.paths[static_cast<std::size_t>(p)];
        phases[static_cast<std::size_t>(p)].first = next;
        next += count;
    }
    int avFirst = next;
    if (options.microphone) {
        while (avFirst < static_cast<int>(cut.accessUnits.size()) &&
               !isKeyPicture(cut.accessUnits[static_cast<std::size_t>(avFirst)])) {
            ++avFirst;
        }
        next = avFirst + count;
    }
    if (cut.accessUnits.size() < static_cast<std::size_t>(next) || cut.parameterSets.size() < 2) {
        std::fprintf(stderr, "orvane_bench_latency: the stream holds %zu pictures, %d are needed\n",
                     cut.accessUnits.size(), next);
        return 1;
    }
    const auto params = encodeMessage(Wire::Kind::params, encodeParameterSets(cut.parameterSets));

    // Idle: nobody uses the camera, no sender is connected.
    const auto idleStart = Clock::now();
    const auto orvaneIdle0 = sample(options.orvanePid);
    const auto cameraIdle0 = sample(options.cameraPid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleSeconds = msBetween(idleStart, Clock::now()) / 1e3;
    const auto orvaneIdle1 = sample(options.orvanePid);
    const auto cameraIdle1 = sample(options.cameraPid);

    bench::CameraConsumer consumer({.name = "orvane-latency-bench",
                                    .width = kOutWidth,
                                    .height = kOutHeight,
                                    .rate = kRate,
                                    .read = [](const std::uint8_t* luma, int stride) {
                                        return bench::readIndex(kIndexRow, luma, stride, kOutWidth, kOutHeight);
                                    },
                                    .keep = 1 << 16,
                                    .listener = {}});
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
    // The same jitter for every path: picture i of each is moved alike.
    std::vector<Clock::duration> offsets(static_cast<std::size_t>(count), Clock::duration::zero());
    if (options.jitter > 0) {
        std::mt19937 draw(20261217);
        std::uniform_real_distribution<double> within(-options.jitter, options.jitter);
        for (auto& offset : offsets) {
            offset =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(within(draw)));
        }
    }
    const int firstCount = std::min(count, static_cast<int>(std::lround(kFirstSeconds * kRate)));
    for (auto& phase : phases) {
        // A newer sender that proved its key replaces the one before, as it does for a user who
        // takes up the phone instead of the tablet; the one before has gone by then.
        std::unique_ptr<StandIn> sender;
        if (phase.path == "tls") {
            sender = std::make_unique<Tablet>(options.host, options.port, options.key);
        } else {
            sender = std::make_unique<Page>(options.host, options.pagePort, options.key);
        }
        sender->connect();
        if (!waitFor(15, [&] { return sender->ready() || sender->lost(); }) || !sender->ready()) {
            std::fprintf(stderr, "orvane_bench_latency: no %s connection with the host\n", phase.path.c_str());
            return 1;
        }
        if (&phase == &phases.front() && !consumer.start()) {
            std::fprintf(stderr, "orvane_bench_latency: the PipeWire consumer did not start\n");
            return 1;
        }
        if (!waitFor(20, [&] { return sender->demand() == static_cast<int>(Wire::Demand::meeting); })) {
            std::fprintf(stderr,
                         "orvane_bench_latency: the host never asked the %s sender for meeting pictures (demand %d, "
                         "%zu buffers at the consumer)\n",
                         phase.path.c_str(), sender->demand(), consumer.count());
            return 1;
        }
        phase.loadAtStart = loadAverage();
        sender->send(params);
        waitForDecoder(options.orvanePid);
        // The schedule is absolute: picture i leaves at start + i/30 s (moved by its jitter),
        // however late the one before.
        phase.sentAt.resize(static_cast<std::size_t>(count));
        phase.start = Clock::now() + std::chrono::milliseconds(100);
        // Page faults are the warm-up's own trace, and unlike times they do not depend on the
        // load: taken at the first picture, after the first seconds and at the end.
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(phase.start + i * period + offsets[static_cast<std::size_t>(i)]);
            if (i == 0) {
                phase.orvaneFirst0 = sample(options.orvanePid);
                phase.cameraFirst0 = sample(options.cameraPid);
            }
            if (i == firstCount) {
                phase.orvaneFirst1 = sample(options.orvanePid);
                phase.cameraFirst1 = sample(options.cameraPid);
            }
            if (i == warmupCount) {
                phase.orvane0 = sample(options.orvanePid);
                phase.camera0 = sample(options.cameraPid);
            }
            phase.sentAt[static_cast<std::size_t>(i)] = Clock::now();
            sender->send(encodeMessage(Wire::Kind::frame, cut.accessUnits[static_cast<std::size_t>(phase.first + i)]));
        }
        std::this_thread::sleep_until(phase.start + count * period);
        phase.orvane1 = sample(options.orvanePid);
        phase.camera1 = sample(options.cameraPid);
        phase.surfaces = countMappings(options.orvanePid, "memfd:orvane-surface");
        phase.windowSeconds = msBetween(phase.start + warmupCount * period, phase.start + count * period) / 1e3;
        phase.loadAtEnd = loadAverage();
        // Stragglers still count, up to a second late.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        phase.lost = sender->lost();
    }
    std::optional<AvRun> av;
    if (options.microphone) {
        av = sendAv(options, avFirst, count, params, cut, period);
        if (!av) {
            return 1;
        }
    }
    consumer.stop();

    std::vector<Figures> figures;
    for (const auto& phase : phases) {
        figures.push_back(reportPhase(options, phase, consumer.arrivals(), warmupCount, count, period, orvaneIdle0,
                                      orvaneIdle1, cameraIdle0, cameraIdle1, idleSeconds));
    }
    const auto at = [&](const char* path) -> const std::vector<double>* {
        for (std::size_t p = 0; p < phases.size(); ++p) {
            if (phases[p].path == path) {
                return &figures[p].latencies;
            }
        }
        return nullptr;
    };
    if (const auto* tls = at("tls"), *page = at("page"); tls != nullptr && page != nullptr) {
        const double p50 = percentile(*page, 50) - percentile(*tls, 50);
        std::printf("  page path against the TLS path: p50 %+.1f ms, p99 %+.1f ms (goal: p50 at most +5 ms: %s)\n", p50,
                    percentile(*page, 99) - percentile(*tls, 99), p50 <= 5 ? "met" : "missed");
    }
    if (av) {
        reportAv(options, *av, consumer.arrivals(), warmupCount, count);
    }
    std::fflush(stdout);
    if (!scratch.empty()) {
        std::filesystem::remove_all(scratch);
    }
    if (options.microphone) {
        bench::MicrophoneCases cases;
        cases.host = options.host;
        cases.pagePort = options.pagePort;
        cases.token = web::pageToken(options.key);
        cases.driftPercent = *options.microphone;
        cases.seconds = options.microphoneSeconds;
        cases.simulatedMinutes = options.simulatedMinutes;
        cases.label = options.label;
        cases.latencies = options.latencies;
        if (!bench::runMicrophoneCases(cases)) {
            return 1;
        }
    }
    for (const auto& phase : phases) {
        if (phase.lost) {
            std::fprintf(stderr, "orvane_bench_latency: the %s connection ended during the run\n", phase.path.c_str());
            return 1;
        }
    }
    return 0;
}
