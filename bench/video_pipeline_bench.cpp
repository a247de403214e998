// CPU cost per picture of the host's video path against the ffmpeg CLI doing the same decode and
// scale on the same stream, in the same run:
//   ours:   frame message payload -> handleMessage -> decode -> scale into a surface -> null writer
//   ffmpeg: ffmpeg -threads 1 -f h264 -i <stream> -vf scale=1280:720 -pix_fmt bgra -f null -
// The stream is 1080p30 x264, high profile, no B-frames, about 6 Mbit/s, 300 pictures, made at
// run time. Each side runs three times; the best run of each counts (the machine is shared).
//
// Usage: orvane_bench_video [pictures]

#include "host/camera/camera_system.h"
#include "host/receiver/receiver.h"
#include "host/wire/wire.h"
#include "platform/dispatch/manual_executor.h"
#include "tests/video/annex_b.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace orvane;

class NullSink final : public camera::PictureSink {
public:
    void write(const surface::SurfaceRef&) override {}
};

class NullCamera final : public camera::CameraSystem {
public:
    std::shared_ptr<camera::PictureSink> makeSinkWriter(const std::string&) override {
        return std::make_shared<NullSink>();
    }
    std::string lastFailure() const override { return {}; }
    std::optional<std::string> deviceName(const std::string&) override { return std::nullopt; }
    std::optional<bool> readCameraInUse(const std::string&) override { return true; }
    void watchCameraInUse(std::shared_ptr<dispatch::Executor>, std::function<void()>) override {}
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a command with stdin, stdout and stderr on /dev/null; false unless it exits 0.
bool runQuietly(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ffmpegSeconds(const std::string& stream) {
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    if (!runQuietly({"ffmpeg", "-nostdin", "-threads", "1", "-f", "h264", "-i", stream, "-vf", "scale=1280:720",
                     "-pix_fmt", "bgra", "-f", "null", "-"})) {
        std::fprintf(stderr, "ffmpeg failed to decode the stream\n");
        std::exit(1);
    }
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

// The host's path, from the frame message's payload to the sink writer. Returns CPU seconds.
double oursSeconds(const test::Bytes& params, const std::vector<test::Bytes>& units, std::int64_t& routed) {
    auto main = std::make_shared<dispatch::ManualExecutor>();
    auto queue = std::make_shared<dispatch::ManualExecutor>();
    ReceiverServices services;
    services.main = main;
    services.queue = queue;
    services.camera = std::make_shared<NullCamera>();
    auto receiver = std::make_shared<Receiver>(std::move(services));
    queue->run([&] {
        receiver->demand = Wire::Demand::meeting;
        receiver->handleMessage(Wire::Kind::params, params);
    });
    // Payloads as the stream reader hands them over: one fresh buffer per message.
    std::vector<test::Bytes> payloads(units.begin(), units.end());
    const double before = cpuSeconds(RUSAGE_SELF);
    queue->run([&] {
        for (auto& payload : payloads) {
            receiver->handleMessage(Wire::Kind::frame, std::move(payload));
        }
    });
    const double spent = cpuSeconds(RUSAGE_SELF) - before;
    queue->run([&] { routed = receiver->meetingFramesThisSecond; });
    main->drain();
    return spent;
}

} // namespace

int main(int argc, char** argv) {
    const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    // The receiver logs; keep that out of the user's own log.
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    const auto stream = (dir / "stream.h264").string();

    std::printf("encoding %d pictures of 1080p30 x264 (high, no B-frames, 6 Mbit/s)...\n", pictures);
    std::fflush(stdout);
    // Moving content with sensor-like noise, so that the bit rate is really spent.
    if (!runQuietly({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-vf",
                     "noise=alls=10:allf=t", "-frames:v", std::to_string(pictures), "-c:v", "libx264", "-preset",
                     "veryfast", "-profile:v", "high", "-bf", "0", "-b:v", "6M", "-maxrate", "6M", "-bufsize", "6M",
                     "-pix_fmt", "yuv420p", "-f", "h264", stream})) {
        std::fprintf(stderr, "ffmpeg (libx264) failed to make the stream\n");
        return 1;
    }
    std::ifstream in(stream, std::ios::binary);
    const test::Bytes annexB{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto cut = test::cutIntoMessages(annexB);
    const auto params = encodeParameterSets(cut.parameterSets);
    const auto count = static_cast<double>(cut.accessUnits.size());
    std::printf("stream: %zu pictures, %.2f Mbit/s\n", cut.accessUnits.size(),
                static_cast<double>(annexB.size()) * 8 / (count / 30.0) / 1e6);

    double ours = 1e9;
    double reference = 1e9;
    std::int64_t routed = 0;
    for (int run = 0; run < 3; ++run) {
        ours = std::min(ours, oursSeconds(params, cut.accessUnits, routed));
        reference = std::min(reference, ffmpegSeconds(stream));
    }
    if (routed != static_cast<std::int64_t>(cut.accessUnits.size())) {
        std::fprintf(stderr, "only %lld of %zu pictures reached the writer\n", static_cast<long long>(routed),
                     cut.accessUnits.size());
        return 1;
    }
    const double oursPerPicture = ours / count * 1e3;
    const double referencePerPicture = reference / count * 1e3;
    std::printf("host path   : %.3f ms CPU per picture\n", oursPerPicture);
    std::printf("ffmpeg CLI  : %.3f ms CPU per picture\n", referencePerPicture);
    std::printf("ratio       : %.3f (target <= 0.90)\n", oursPerPicture / referencePerPicture);
    std::filesystem::remove_all(dir);
    return 0;
}
