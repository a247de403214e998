// orvane-send: a companion peer for trying the host without a tablet. It connects like the
// tablet app (TLS-PSK from a pairing link), follows the host's demand and streams H.264 made by
// ffmpeg from a test pattern, a solid colour, a file or a V4L2 webcam.
//
//   orvane-send (--link - | --link-file PATH | --local) [--host ADDR] [--port N]
//               [--pattern | --colour RRGGBB | --file PATH | --webcam /dev/videoN] [--size WxH] [--fps N]
//               [--seconds N] [--status TEXT] [--always]
//
// The pairing link (pellix://pair?host=NAME.local&key=HEX) holds the key, so it never travels
// on the command line, where every user of the computer can read it: it comes on stdin
// (`orvane --pairing-link | orvane-send --link - ...`), from a file, or, for the same user on the
// same computer, straight from the key store (--local, which connects to 127.0.0.1).
// --host overrides the link's host name (e.g. 127.0.0.1); --always sends frames whatever the
// demand (to try the host's dropping of unwanted pictures).

#include "host/wire/pairing_link_reader.h"
#include "host/wire/stream_reader.h"
#include "host/wire/wire.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/io/unique_fd.h"
#include "platform/keystore/secret_store.h"
#include "platform/net/tls_psk.h"
#include "tools/send/annexb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// Where the pairing key lives, as in the host's key store.
constexpr const char* kPairingService = "com.mostrel.pellix.pairing";
constexpr const char* kPairingAccount = "receiver";

struct Options {
    std::string linkFrom; // "-" (stdin), a file's path, or empty with --local
    bool local = false;
    pairing::PairingLink pairing; // what the link says
    std::string host;
    std::uint16_t port = Wire::port;
    std::string source = "pattern";
    std::string path;
    std::string size = "1280x720";
    int fps = 30;
    double seconds = 0;
    std::string status;
    bool always = false;
};

[[noreturn]] void usage(const char* message) {
    std::cerr << "orvane-send: " << message << "\n"
              << "usage: orvane-send --link - | --link-file PATH | --local [--host ADDR] [--port N]\n"
              << "                   [--pattern | --colour RRGGBB | --file PATH | --webcam DEVICE] [--size WxH]\n"
              << "                   [--fps N] [--seconds N] [--status TEXT] [--always]\n";
    std::exit(2);
}

// The whole of `text` as a number in [low, high], else usage.
template <class T>
T number(const std::string& option, const std::string& text, T low, T high, const char* range) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end || !(value >= low && value <= high)) {
        usage((option + " takes a number from " + range + ", not '" + text + "'").c_str());
    }
    return value;
}

// The first line of stdin ("-") or of a file, without its line end.
std::string readLink(const std::string& from) {
    std::string line;
    if (from == "-") {
        std::getline(std::cin, line);
    } else {
        std::ifstream file(from);
        if (!file) {
            usage(("cannot read the link file " + from).c_str());
        }
        std::getline(file, line);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// This user's own host on this computer: the key as the host stores it.
pairing::PairingLink localPairing() {
    const auto root = keystore::FileSecretStore::defaultRoot();
    if (!root) {
        usage("--local needs HOME or XDG_DATA_HOME to find the key store");
    }
    keystore::FileSecretStore store(*root);
    auto key = store.read(kPairingService, kPairingAccount);
    if (!key || key->size() != 32) {
        const auto& problem = store.lastProblem();
        usage(("no pairing key to use in " + store.itemPath(kPairingService, kPairingAccount).string() +
               (problem.empty() ? std::string(" (has orvane run?)") : " (" + problem + ")"))
                  .c_str());
    }
    return pairing::PairingLink{"localhost.local", std::move(*key)};
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--link") {
            options.linkFrom = value();
            if (options.linkFrom != "-")
                usage("the pairing link holds the key and never goes on the command line, where every user "
                      "sees it: give it on stdin (--link -), in a file (--link-file PATH), or use --local");
        } else if (arg == "--link-file") {
            options.linkFrom = value();
            if (options.linkFrom.empty() || options.linkFrom == "-")
                usage("--link-file takes a file's path");
        } else if (arg == "--local")
            options.local = true;
        else if (arg == "--host")
            options.host = value();
        else if (arg == "--port")
            options.port = number<std::uint16_t>(arg, value(), 1, 65535, "1 to 65535");
        else if (arg == "--pattern")
            options.source = "pattern";
        else if (arg == "--colour") {
            options.source = "colour";
            options.path = value();
            const bool hex = options.path.size() == 6 &&
                             options.path.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!hex)
                usage("--colour takes six hex digits, e.g. 3366CC");
        } else if (arg == "--file") {
            options.source = "file";
            options.path = value();
        } else if (arg == "--webcam") {
            options.source = "webcam";
            options.path = value();
        } else if (arg == "--size")
            options.size = value();
        else if (arg == "--fps")
            options.fps = number<int>(arg, value(), 1, 240, "1 to 240");
        else if (arg == "--seconds")
            options.seconds = number<double>(arg, value(), 0.0, 86400.0, "0 to 86400");
        else if (arg == "--status")
            options.status = value();
        else if (arg == "--always")
            options.always = true;
        else
            usage(("unknown argument " + arg).c_str());
    }
    if (options.local == !options.linkFrom.empty())
        usage("one of --link -, --link-file PATH or --local is required");
    if (options.local) {
        options.pairing = localPairing();
        if (options.host.empty())
            options.host = "127.0.0.1";
        return options;
    }
    auto reading = pairing::parsePairingLink(readLink(options.linkFrom));
    if (!reading.link)
        usage(reading.problem.c_str());
    options.pairing = std::move(*reading.link);
    return options;
}

// ffmpeg encodes the source to a low-latency H.264 stream without B-frames on its stdout.
class Encoder {
public:
    explicit Encoder(const Options& options) {
        std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
        const std::string rate = std::to_string(options.fps);
        if (options.source == "pattern") {
            args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "testsrc2=size=" + options.size + ":rate=" + rate});
        } else if (options.source == "colour") {
            // A flat picture whose colour a consumer can check after every conversion on the way.
            args.insert(args.end(), {"-re", "-f", "lavfi", "-i",
                                     "color=c=0x" + options.path + ":size=" + options.size + ":rate=" + rate});
        } else if (options.source == "file") {
            args.insert(args.end(), {"-re", "-stream_loop", "-1", "-i", options.path});
        } else {
            args.insert(args.end(),
                        {"-f", "v4l2", "-framerate", rate, "-video_size", options.size, "-i", options.path});
        }
        args.insert(args.end(),
                    {"-an", "-vf", "scale=" + options.size + ",fps=" + rate, "-c:v", "libx264", "-preset", "veryfast",
                     "-tune", "zerolatency", "-bf", "0", "-g", rate, "-pix_fmt", "yuv420p", "-f", "h264", "-"});
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        io::UniqueFd reading(pipeFds[0]);
        io::UniqueFd writing(pipeFds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
        std::vector<char*> argvList;
        for (auto& a : args)
            argvList.push_back(a.data());
        argvList.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argvList.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            throw std::runtime_error("cannot start ffmpeg");
        }
        // Only ffmpeg may hold the writing end, or the end of its output would never show.
        writing.reset();
        fd_ = std::move(reading);
    }
    ~Encoder() {
        fd_.reset();
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Reads what is available within `timeout`; false at the end of the stream.
    bool read(tools::AnnexBSplitter& splitter, int timeoutMs) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return true;
        std::uint8_t buffer[65536];
        const auto n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            splitter.finish();
            return false;
        }
        splitter.feed(buffer, static_cast<std::size_t>(n));
        return true;
    }

private:
    pid_t pid_ = -1;
    io::UniqueFd fd_;
};

// One TLS session with the host, reconnected after every disconnection as the tablet app does.
class Session {
public:
    Session(const Options& options, net::TlsPskParameters parameters)
        : options_(options),
          parameters_(std::move(parameters)) {}

    void connect() {
        queue_->post([this] { open(); });
    }

    // Sends a message if connected; the demand decides whether a picture is wanted.
    void sendPicture(const std::vector<std::uint8_t>& params, const std::vector<std::uint8_t>& accessUnit) {
        const int demand = demand_.load();
        Wire::Kind kind;
        if (options_.always || demand == static_cast<int>(Wire::Demand::meeting))
            kind = Wire::Kind::frame;
        else if (demand == static_cast<int>(Wire::Demand::preview))
            kind = Wire::Kind::previewFrame;
        else
            return;
        queue_->post([this, params, message = encodeMessage(kind, accessUnit)] {
            if (!connection_ || !ready_)
                return;
            if (params != sentParams_) {
                connection_->send(encodeMessage(Wire::Kind::params, params));
                sentParams_ = params;
            }
            connection_->send(message);
            ++sent_;
        });
    }

    [[nodiscard]] long sent() const { return sent_.load(); }

private:
    void open() {
        const auto& host = options_.host.empty() ? options_.pairing.host : options_.host;
        connection_ = net::makeTlsClientConnection(host, options_.port, parameters_);
        if (!connection_) {
            std::cerr << "orvane-send: TLS set-up failed\n";
            std::exit(1);
        }
        auto connection = connection_;
        connection_->setStateHandler([this, connection](net::Connection::State state, const std::string& error) {
            if (connection != connection_)
                return;
            if (state == net::Connection::State::ready) {
                ready_ = true;
                sentParams_.clear();
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
                std::cerr << "orvane-send: connected " << took.count() << " ms after start\n";
                if (!options_.status.empty()) {
                    connection_->send(encodeMessage(
                        Wire::Kind::status, std::span(reinterpret_cast<const std::uint8_t*>(options_.status.data()),
                                                      options_.status.size())));
                }
                readNextMessage(connection_, [this](Wire::Kind kind, std::vector<std::uint8_t> payload) {
                    if (kind == Wire::Kind::demand && payload.size() == 1 && payload[0] <= 2) {
                        if (demand_.exchange(payload[0]) != payload[0]) {
                            std::cerr << "orvane-send: demand " << int(payload[0]) << "\n";
                        }
                    }
                });
            } else if (state == net::Connection::State::failed) {
                std::cerr << "orvane-send: connection failed: " << error << "\n";
                connection_->cancel();
            } else if (state == net::Connection::State::cancelled) {
                ready_ = false;
                demand_ = 0;
                connection_->setStateHandler({});
                connection_.reset();
                retry_ = queue_->schedule(std::chrono::seconds(1), std::chrono::hours(24), [this] {
                    retry_.reset();
                    open();
                });
            }
        });
        connection_->start(queue_);
    }

    const Options& options_;
    net::TlsPskParameters parameters_;
    const Clock::time_point started_ = Clock::now();
    // Connections hold their executor weakly: the session keeps it alive.
    std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>("orvane-send");
    std::shared_ptr<net::Connection> connection_;
    std::unique_ptr<dispatch::Timer> retry_;
    std::vector<std::uint8_t> sentParams_;
    bool ready_ = false;
    std::atomic<int> demand_{0};
    std::atomic<long> sent_{0};
};

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto options = parse(argc, argv);

    Session session(options, net::TlsPskParameters{options.pairing.key, "pelix"});
    session.connect();

    Encoder encoder(options);
    tools::AnnexBSplitter splitter;
    std::vector<tools::NalUnit> parameterSets;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    bool more = true;
    while (more && (options.seconds <= 0 || Clock::now() < deadline)) {
        more = encoder.read(splitter, 100);
        while (auto unit = splitter.next()) {
            // Parameter sets travel in their own message; the picture carries only its slices.
            tools::AccessUnit picture;
            std::vector<tools::NalUnit> sets;
            for (auto& nal : unit->nalUnits) {
                const int type = tools::nalType(nal);
                if (type == 7 || type == 8)
                    sets.push_back(std::move(nal));
                else if (type != 9)
                    picture.nalUnits.push_back(std::move(nal));
            }
            if (sets.size() >= 2)
                parameterSets = std::move(sets);
            if (parameterSets.empty() || !picture.hasSlice())
                continue;
            session.sendPicture(encodeParameterSets(parameterSets), picture.lengthPrefixed());
        }
    }
    std::cerr << "orvane-send: sent " << session.sent() << " pictures\n";
    return 0;
}
