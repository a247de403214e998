// A camera app that notes when each picture reaches it: reads orvane's camera (I420 1280 x 720,
// as browsers take it) and prints one line per buffer,
//   <CLOCK_MONOTONIC seconds> <index or -1>
// the index being the one orvane_bench_indexed_y4m drew into the sender's picture (read as
// scaled from a 16:9 source; --source gives the source's size when it is not 960 x 540). Runs
// until SIGTERM or SIGINT, or --seconds S.
// bench/weak_link.sh turns the lines into the delay of each new picture.

#include "bench/camera_consumer.h"
#include "bench/picture_index.h"

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "orvane_bench_index_reader: %s\n"
                 "usage: orvane_bench_index_reader [--seconds S] [--source WIDTHxHEIGHT]\n",
                 why);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    int sourceWidth = 960;
    int sourceHeight = 540;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage(("no value for " + option).c_str());
        }
        const char* value = argv[++i];
        char* end = nullptr;
        if (option == "--seconds") {
            seconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(seconds > 0)) {
                usage("not a number of seconds");
            }
        } else if (option == "--source") {
            sourceWidth = static_cast<int>(std::strtol(value, &end, 10));
            sourceHeight = *end == 'x' ? static_cast<int>(std::strtol(end + 1, &end, 10)) : 0;
            if (*end != '\0' || sourceWidth < 320 || sourceWidth * 9 != sourceHeight * 16) {
                usage("not a 16:9 size WIDTHxHEIGHT");
            }
        } else {
            usage(("unknown option " + option).c_str());
        }
    }

    // The signals are taken by sigtimedwait below: blocked before any thread starts, so that
    // PipeWire's thread inherits the mask and never takes them itself.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    const auto layout = orvane::bench::webcamLayout(sourceWidth, sourceHeight);
    orvane::bench::CameraConsumer consumer({
        .name = "orvane-index-reader",
        .width = kWidth,
        .height = kHeight,
        .rate = 30,
        .read = [&layout](const std::uint8_t* luma,
                          int stride) { return orvane::bench::readIndex(layout, luma, stride, kWidth, kHeight); },
        .keep = 0,
        // libstdc++'s steady clock is CLOCK_MONOTONIC, the clock the relay's lines are on.
        .listener =
            [](const orvane::bench::Arrival& arrival) {
                const auto since = std::chrono::duration<double>(arrival.at.time_since_epoch()).count();
                std::printf("%.6f %d\n", since, arrival.index);
            },
    });
    if (!consumer.start()) {
        std::fprintf(stderr, "orvane_bench_index_reader: the PipeWire consumer did not start\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const timespec round{0, 200'000'000};
    for (;;) {
        // Whoever follows the lines sees them within a round.
        std::fflush(stdout);
        if (sigtimedwait(&stopping, nullptr, &round) > 0) {
            break;
        }
        if (seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    consumer.stop();
    std::fflush(stdout);
    return 0;
}
