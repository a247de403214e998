// CPU cost per picture of the host's video path, each figure against its like in the same run, on
// the same stream:
//   host, libyuv     access unit -> the host's decoder as shipped: decode, then libyuv scaling
//                    (exactly two thirds at 1080p, libyuv's box filter elsewhere) straight into a
//                    pooled I420 surface (a 1280x720 picture is copied), the colours made
//                    BT.601 limited range where the stream's are other
//   host, swscale    the same with one swscale bilinear pass instead of libyuv
//   decode alone     libavcodec as the host sets it up (one thread, low delay), no scaling
//   convert alone    the host's scale + conversion step by itself, timed on each picture as it
//                    comes out of libavcodec (so its planes are as warm as in the host)
//   ffmpeg area      ffmpeg -threads 1 -f h264 -i S -vf scale=1280:720:flags=area -pix_fmt yuv420p -f null -
//   ffmpeg bilinear  the same with flags=bilinear
//   ffmpeg decode    ffmpeg -threads 1 -f h264 -i S -f null -
// libyuv's box filter and swscale's area filter both average every source pixel of the output
// pixel's footprint (libyuv falls back to bilinear where a picture shrinks by less than half);
// swscale's bilinear is what the host used before libyuv. Each measurement
// runs several times, interleaved in an order that turns with every run (whatever runs first
// after an ffmpeg process finds colder caches), and the median counts (the machine is shared).
// Scale + conversion of a whole path is its cost minus decoding alone done the same way; the
// "convert alone" rows time the step directly, without the noise of that difference.
//
// Usage: orvane_bench_video [--file STREAM.h264] [--sizes WxH,WxH,...] [--pictures N] [--runs N]
// Without --file, x264 streams are made at 1280x720, 1920x1080, 1440x1080 and 2732x2048.

#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/picture_converter.h"
#include "tests/video/annex_b.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace orvane;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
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

// CPU seconds of one ffmpeg CLI run over the stream, less what the same command spends on one
// picture (starting the process, opening the stream, setting up the filter), so that only the
// per-picture work is compared. Empty `flags` means decoding alone.
double ffmpegRunSeconds(const std::string& stream, const std::string& flags, bool onePicture);

double ffmpegSeconds(const std::string& stream, const std::string& flags) {
    return ffmpegRunSeconds(stream, flags, false) - ffmpegRunSeconds(stream, flags, true);
}

double ffmpegRunSeconds(const std::string& stream, const std::string& flags, bool onePicture) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-threads",        "1", "-f", "h264",
                                  "-i",     stream,     "-filter_threads", "1"};
    if (!flags.empty()) {
        argv.insert(argv.end(), {"-vf", "scale=1280:720:flags=" + flags, "-pix_fmt", "yuv420p"});
    }
    if (onePicture) {
        argv.insert(argv.end(), {"-frames:v", "1"});
    }
    argv.insert(argv.end(), {"-f", "null", "-"});
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    if (!runQuietly(argv)) {
        std::fprintf(stderr, "ffmpeg failed to decode the stream\n");
        std::exit(1);
    }
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

// The host's decoder as the receiver uses it: access unit in, 1280 x 720 I420 surface out; the
// picture is dropped at once, as a writer that is done with it would. Returns CPU seconds.
double hostSeconds(const std::vector<test::Bytes>& parameterSets, const std::vector<test::Bytes>& units,
                   video::FfmpegDecoder::Scaling scaling) {
    const auto format = video::makeFormatDescription(parameterSets);
    if (!format) {
        std::fprintf(stderr, "the parameter sets do not parse\n");
        std::exit(1);
    }
    auto created = video::FfmpegDecoder::create(*format, nullptr, scaling);
    if (created.status != 0) {
        std::fprintf(stderr, "no decoder for the stream (status %d)\n", created.status);
        std::exit(1);
    }
    std::size_t pictures = 0;
    const double before = cpuSeconds(RUSAGE_SELF);
    for (const auto& unit : units) {
        if (created.decoder->decode(unit).picture) {
            ++pictures;
        }
    }
    const double spent = cpuSeconds(RUSAGE_SELF) - before;
    if (pictures != units.size()) {
        std::fprintf(stderr, "only %zu of %zu pictures were decoded\n", pictures, units.size());
        std::exit(1);
    }
    return spent;
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// libavcodec set up as the host sets it up. Without `converter`, returns the CPU seconds of
// decoding alone; with it, every picture also goes through the converter into a pooled surface
// right after it is decoded, and only that step is timed.
double decodeAloneSeconds(const test::Bytes& annexBParams, const std::vector<test::Bytes>& annexBUnits,
                          video::PictureConverter* converter = nullptr) {
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    context->thread_type = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(annexBParams.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, annexBParams.data(), annexBParams.size());
    context->extradata_size = static_cast<int>(annexBParams.size());
    if (avcodec_open2(context, codec, nullptr) < 0) {
        std::fprintf(stderr, "libavcodec cannot open the h264 decoder\n");
        std::exit(1);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    surface::SurfacePool pool;
    std::size_t decoded = 0;
    double converting = 0;
    const double before = cpuSeconds(RUSAGE_SELF);
    for (const auto& unit : annexBUnits) {
        packet->data = const_cast<std::uint8_t*>(unit.data());
        packet->size = static_cast<int>(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0) {
            ++decoded;
            if (converter != nullptr) {
                auto target = pool.acquire();
                const double start = threadCpuSeconds();
                const int status = target ? converter->convert(*frame, *target) : -1;
                converting += threadCpuSeconds() - start;
                if (status != 0) {
                    std::fprintf(stderr, "the converter failed (status %d)\n", status);
                    std::exit(1);
                }
            }
            av_frame_unref(frame);
        }
    }
    const double spent = cpuSeconds(RUSAGE_SELF) - before;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (decoded != annexBUnits.size()) {
        std::fprintf(stderr, "decoding alone gave %zu of %zu pictures\n", decoded, annexBUnits.size());
        std::exit(1);
    }
    return converter != nullptr ? converting : spent;
}

double convertAloneSeconds(const test::Bytes& annexBParams, const std::vector<test::Bytes>& annexBUnits,
                           video::PictureConverter::Scaling scaling) {
    video::PictureConverter converter(scaling);
    return decodeAloneSeconds(annexBParams, annexBUnits, &converter);
}

// Length fields back to start codes, with libavcodec's padding after each unit.
test::Bytes annexB(const test::Bytes& lengthPrefixed) {
    test::Bytes out;
    std::size_t at = 0;
    while (at + 4 <= lengthPrefixed.size()) {
        const std::size_t length = (std::size_t{lengthPrefixed[at]} << 24) |
                                   (std::size_t{lengthPrefixed[at + 1]} << 16) |
                                   (std::size_t{lengthPrefixed[at + 2]} << 8) | lengthPrefixed[at + 3];
        at += 4;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at),
                   lengthPrefixed.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    out.resize(out.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Options {
    std::string file;
    std::vector<std::pair<int, int>> sizes{{1280, 720}, {1920, 1080}, {1440, 1080}, {2732, 2048}};
    int pictures = 150;
    int runs = 5;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: orvane_bench_video [--file STREAM.h264] [--sizes WxH,WxH,...] [--pictures N] "
                         "[--runs N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const std::string value = argv[++i];
        if (arg == "--file") {
            options.file = value;
        } else if (arg == "--pictures") {
            options.pictures = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--runs") {
            options.runs = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--sizes") {
            options.sizes.clear();
            std::size_t at = 0;
            while (at < value.size()) {
                const auto end = std::min(value.find(',', at), value.size());
                int w = 0, h = 0;
                if (std::sscanf(value.substr(at, end - at).c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16) {
                    usage();
                }
                options.sizes.emplace_back(w, h);
                at = end + 1;
            }
        } else {
            usage();
        }
    }
    return options;
}

// x264 as a tablet would send it: high profile, no B-frames, moving content with sensor-like
// noise so that the bit rate is really spent; 6 Mbit/s at 1080p, scaled with the picture area.
bool makeStream(const std::string& path, int width, int height, int pictures) {
    const double megabits = 6.0 * width * height / (1920.0 * 1080.0);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1fM", megabits);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return runQuietly({"ffmpeg",
                       "-nostdin",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=" + size + ":rate=30",
                       "-vf",
                       "noise=alls=10:allf=t",
                       "-frames:v",
                       std::to_string(pictures),
                       "-c:v",
                       "libx264",
                       "-preset",
                       "veryfast",
                       "-profile:v",
                       "high",
                       "-bf",
                       "0",
                       "-b:v",
                       rate,
                       "-maxrate",
                       rate,
                       "-bufsize",
                       rate,
                       "-pix_fmt",
                       "yuv420p",
                       "-f",
                       "h264",
                       path});
}

void benchStream(const std::string& path, const std::string& label, int runs) {
    std::ifstream in(path, std::ios::binary);
    const test::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto cut = test::cutIntoMessages(bytes);
    if (cut.accessUnits.empty() || cut.parameterSets.empty()) {
        std::fprintf(stderr, "%s holds no H.264 pictures\n", path.c_str());
        std::exit(1);
    }
    test::Bytes annexBParams;
    for (const auto& set : cut.parameterSets) {
        annexBParams.insert(annexBParams.end(), {0, 0, 0, 1});
        annexBParams.insert(annexBParams.end(), set.begin(), set.end());
    }
    std::vector<test::Bytes> annexBUnits;
    for (const auto& unit : cut.accessUnits) {
        annexBUnits.push_back(annexB(unit));
    }
    const auto count = static_cast<double>(cut.accessUnits.size());
    // ffmpeg's figures are per picture beyond the first (its set-up cost is taken out).
    const auto ffmpegCount = std::max(1.0, count - 1);

    using Scaling = video::FfmpegDecoder::Scaling;
    std::vector<double> libyuvBox, swscale, decode, convertLibyuv, convertSwscale, ffArea, ffBilinear, ffDecode;
    const std::vector<std::function<void()>> measurements{
        [&] { libyuvBox.push_back(hostSeconds(cut.parameterSets, cut.accessUnits, Scaling::fastest)); },
        [&] { swscale.push_back(hostSeconds(cut.parameterSets, cut.accessUnits, Scaling::swscaleOnly)); },
        [&] { decode.push_back(decodeAloneSeconds(annexBParams, annexBUnits)); },
        [&] { convertLibyuv.push_back(convertAloneSeconds(annexBParams, annexBUnits, Scaling::fastest)); },
        [&] { convertSwscale.push_back(convertAloneSeconds(annexBParams, annexBUnits, Scaling::swscaleOnly)); },
        [&] { ffArea.push_back(ffmpegSeconds(path, "area")); },
        [&] { ffBilinear.push_back(ffmpegSeconds(path, "bilinear")); },
        [&] { ffDecode.push_back(ffmpegSeconds(path, "")); },
    };
    for (int run = 0; run < runs; ++run) {
        for (std::size_t k = 0; k < measurements.size(); ++k) {
            measurements[(k + static_cast<std::size_t>(run)) % measurements.size()]();
        }
    }
    const auto ms = [&](const std::vector<double>& values) { return median(values) / count * 1e3; };
    const auto ffMs = [&](const std::vector<double>& values) { return median(values) / ffmpegCount * 1e3; };
    const double ours = ms(libyuvBox), sws = ms(swscale), dec = ms(decode);
    const double oursAlone = ms(convertLibyuv), swsAlone = ms(convertSwscale);
    const double area = ffMs(ffArea), bilinear = ffMs(ffBilinear), ffDec = ffMs(ffDecode);
    std::printf("\n%s: %zu pictures, %.2f Mbit/s at 30/s, median of %d runs, ms CPU per picture (load %s)\n",
                label.c_str(), cut.accessUnits.size(), static_cast<double>(bytes.size()) * 8 / (count / 30.0) / 1e6,
                runs, loadAverage().c_str());
    std::printf("  %-26s %7s %16s\n", "", "total", "scale+convert");
    std::printf("  %-26s %7.3f\n", "decode alone (libavcodec)", dec);
    std::printf("  %-26s %7.3f %16.3f\n", "host, libyuv", ours, ours - dec);
    std::printf("  %-26s %7.3f %16.3f\n", "host, swscale bilinear", sws, sws - dec);
    std::printf("  %-26s %7s %16.3f\n", "convert alone, libyuv", "", oursAlone);
    std::printf("  %-26s %7s %16.3f\n", "convert alone, swscale", "", swsAlone);
    std::printf("  %-26s %7.3f\n", "ffmpeg decode alone", ffDec);
    std::printf("  %-26s %7.3f %16.3f\n", "ffmpeg area", area, area - ffDec);
    std::printf("  %-26s %7.3f %16.3f\n", "ffmpeg bilinear", bilinear, bilinear - ffDec);
    std::printf("  like for like: host libyuv / ffmpeg area           %.2f\n", ours / area);
    std::printf("                 host swscale bilinear / ffmpeg bilinear %.2f\n", sws / bilinear);
    std::printf("  host libyuv / ffmpeg bilinear %.2f; host libyuv / host swscale %.2f (convert alone %.2f)\n",
                ours / bilinear, ours / sws, oursAlone / swsAlone);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    // The receiver logs; keep that out of the user's own log.
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::printf("load average at start: %s (%ld processors)\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));

    if (!options.file.empty()) {
        benchStream(options.file, options.file, options.runs);
    } else {
        for (const auto& [width, height] : options.sizes) {
            const auto label = std::to_string(width) + "x" + std::to_string(height);
            const auto stream = (dir / (label + ".h264")).string();
            std::printf("encoding %d pictures of %s x264 (high, no B-frames)...\n", options.pictures, label.c_str());
            std::fflush(stdout);
            if (!makeStream(stream, width, height, options.pictures)) {
                std::fprintf(stderr, "ffmpeg (libx264) failed to make the stream\n");
                return 1;
            }
            benchStream(stream, label, options.runs);
        }
    }
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
