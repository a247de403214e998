#include "extension/outputs/v4l2_loopback_output.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "extension/outputs/v4l2_readers.h"
#include "platform/io/unique_fd.h"
#include "platform/io/write_all.h"

namespace orvane::outputs {
namespace {

// v4l2loopback raises this private event whenever the number of capturing clients changes; the
// module does not install a header for it.
constexpr std::uint32_t kClientUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
constexpr std::uint32_t kYuyvRowBytes = kFrameWidth * 2;
constexpr std::uint32_t kYuyvFrameBytes = kYuyvRowBytes * kFrameHeight;

int xioctl(int fd, unsigned long request, void* arg) {
    int res;
    do {
        res = ::ioctl(fd, request, arg);
    } while (res < 0 && errno == EINTR);
    return res;
}

// Opens `path` if it is a v4l2loopback device that accepts a writer now. With exclusive_caps=1
// a device that some other program already writes to shows only the capture capability.
io::UniqueFd openLoopback(const std::string& path) {
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    v4l2_capability cap{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0)
        return {};
    const char* driver = reinterpret_cast<const char*>(cap.driver);
    if (std::strncmp(driver, "v4l2 loopback", sizeof cap.driver) != 0)
        return {};
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_OUTPUT) == 0)
        return {};
    return fd;
}

std::vector<std::string> candidates(const V4L2LoopbackOptions& options) {
    if (!options.devicePath.empty())
        return {options.devicePath};
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options.deviceDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5)
            continue;
        const std::string digits = name.substr(5);
        if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 6) {
            continue;
        }
        if (!options.virtualDir.empty() &&
            !std::filesystem::exists(std::filesystem::path(options.virtualDir) / name, ec)) {
            continue;
        }
        found.emplace_back(std::stol(digits), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

// Why no device could be opened: none exists (the module is not loaded), or every one has a
// writer already.
std::string noDeviceReason(const std::vector<std::string>& paths, const std::string& deviceDir) {
    return paths.empty() ? deviceDir + " に仮想ビデオデバイス（v4l2loopback）がありません"
                         : "空いている v4l2loopback の出力デバイスがありません";
}

} // namespace

LoopbackProbe findLoopbackDevice(const V4L2LoopbackOptions& options) {
    const auto paths = candidates(options);
    for (const auto& path : paths) {
        if (openLoopback(path)) {
            return {path, {}};
        }
    }
    return {{}, noDeviceReason(paths, options.deviceDir)};
}

V4L2LoopbackOutput::V4L2LoopbackOutput(V4L2LoopbackOptions options)
    : options_(std::move(options)),
      picture_(kFrameWidth, kFrameHeight) {}

V4L2LoopbackOutput::~V4L2LoopbackOutput() {
    stop();
}

StartResult V4L2LoopbackOutput::start() {
    if (started_)
        return StartResult::success();
    if (!picture_.valid())
        return StartResult::failure("I420からYUYVへ変換できません");

    io::UniqueFd device;
    std::string path;
    const auto paths = candidates(options_);
    for (const auto& candidate : paths) {
        device = openLoopback(candidate);
        if (device) {
            path = candidate;
            break;
        }
    }
    if (device.get() < 0) {
        return StartResult::failure(noDeviceReason(paths, options_.deviceDir));
    }

    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = kFrameWidth;
    format.fmt.pix.height = kFrameHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = kYuyvRowBytes;
    format.fmt.pix.sizeimage = kYuyvFrameBytes;
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    if (xioctl(device.get(), VIDIOC_S_FMT, &format) != 0) {
        return StartResult::failure(path + " に出力形式を設定できません（" + std::strerror(errno) + "）");
    }
    // A device that readers hold in another format (keep_format, or a reader already streaming)
    // answers with that format instead of failing.
    if (format.fmt.pix.width != kFrameWidth || format.fmt.pix.height != kFrameHeight ||
        format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || format.fmt.pix.sizeimage < kYuyvFrameBytes) {
        return StartResult::failure(path + " はほかの形式のまま変えられません");
    }

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe.numerator = kFrameRateDen;
    parm.parm.output.timeperframe.denominator = kFrameRateNum;
    xioctl(device.get(), VIDIOC_S_PARM, &parm); // only a hint for readers; writes pace the stream

    // Some module versions only announce the capture side after STREAMON on the output, even
    // though pictures arrive by write(); others refuse it. Either is fine.
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    xioctl(device.get(), VIDIOC_STREAMON, &type);

    // Modules before 0.13 do not have the client-usage event; then readers are found through /proc.
    v4l2_event_subscription sub{};
    sub.type = kClientUsageEvent;
    sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    detectsConsumers_ = xioctl(device.get(), VIDIOC_SUBSCRIBE_EVENT, &sub) == 0;
    moduleReaders_ = 0;

    io::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0)
        return StartResult::failure(std::string("eventfd を作れません（") + std::strerror(errno) + "）");

    stopRequested_ = false;
    fd_ = std::move(device);
    wakeFd_ = std::move(wake);
    devicePath_ = path;
    // What the device showed before is gone with the descriptor; it gets the next picture pushed.
    picture_.forget();
    latest_.reset();
    writer_ = std::thread([this] { run(); });
    std::lock_guard lock(wakeMutex_);
    started_ = true;
    return StartResult::success();
}

void V4L2LoopbackOutput::stop() {
    {
        std::lock_guard lock(wakeMutex_);
        if (!started_)
            return;
        started_ = false;
        stopRequested_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
    }
    if (writer_.joinable())
        writer_.join();
    latest_.reset();
    fd_.reset();
    {
        std::lock_guard lock(wakeMutex_);
        wakeFd_.reset();
    }
    setStreaming(false);
}

void V4L2LoopbackOutput::push(FrameRef frame) {
    if (!started_ || !frame)
        return;
    latest_.put(std::move(frame));
    // Under the lock: a stop() on another thread must not close the eventfd in between.
    std::lock_guard lock(wakeMutex_);
    if (!started_)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
}

namespace {

itimerspec timerSpec(std::chrono::nanoseconds first, std::chrono::nanoseconds interval) {
    auto toTimespec = [](std::chrono::nanoseconds d) {
        timespec t{};
        t.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
        t.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
        return t;
    };
    return itimerspec{toTimespec(interval), toTimespec(first)};
}

int millisUntil(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point when) {
    if (when == std::chrono::steady_clock::time_point::max())
        return -1;
    if (when <= now)
        return 0;
    // Rounded up, so the wake-up is never early and the loop does not spin on a 0 ms poll.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

} // namespace

void V4L2LoopbackOutput::run() {
    bool watchDevice = detectsConsumers_;
    io::UniqueFd repeat(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    // Opens and closes of the device node tell when to look for readers; the periodic scan only
    // backs it up (a file system without inotify, a missed event).
    io::UniqueFd opens;
    if (!detectsConsumers_) {
        opens.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (opens.get() >= 0 && ::inotify_add_watch(opens.get(), devicePath_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            opens.reset();
        }
    }
    const HolderQuery query{devicePath_, ::getpid(), ::getuid(), "/proc"};
    ReaderDebounce readers(kReaderHoldTime);
    std::vector<pid_t> holders;
    const auto rescanInterval = opens.get() >= 0 ? kRescanIdle : kRescanBlind;
    auto nextScan = Clock::now();
    auto nextRecheck = Clock::time_point::max();
    bool feeding = false; // some process holds the device

    while (!stopRequested_) {
        const auto before = Clock::now();
        int timeout = -1;
        if (!detectsConsumers_) {
            timeout = millisUntil(before, std::min({nextScan, nextRecheck, readers.nextPromotion()}));
        }
        pollfd fds[4] = {{wakeFd_.get(), POLLIN, 0},
                         {repeat.get(), POLLIN, 0},
                         {opens.get(), POLLIN, 0},
                         {watchDevice ? fd_.get() : -1, POLLPRI, 0}};
        if (::poll(fds, 4, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (stopRequested_)
            break;
        const auto now = Clock::now();
        bool repeatDue = false;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wakeFd_.get(), &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            // However many ticks were missed, one repeat goes out: a late writer never bursts.
            std::uint64_t expirations = 0;
            [[maybe_unused]] auto n = ::read(repeat.get(), &expirations, sizeof expirations);
            repeatDue = true;
        }
        if (fds[2].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            while (::read(opens.get(), events, sizeof events) > 0) {
            }
            nextScan = now;
        }
        if (watchDevice && (fds[3].revents & POLLPRI))
            drainEvents();
        // A device that reports errors on poll is left to the writes to judge; polling it again
        // would spin.
        if (watchDevice && (fds[3].revents & (POLLERR | POLLHUP | POLLNVAL)))
            watchDevice = false;

        bool reading = moduleReaders_ > 0;
        bool held = reading;
        if (!detectsConsumers_) {
            if (now >= nextScan) {
                holders = findDeviceHolders(query);
                nextScan = now + rescanInterval;
            } else if (now >= nextRecheck) {
                holders = findDeviceHolders(query, holders);
            }
            nextRecheck = holders.empty() ? Clock::time_point::max() : now + kRecheckHolders;
            reading = readers.update(now, holders);
            held = readers.anyHolder();
        }
        setStreaming(reading);

        if (held != feeding) {
            feeding = held;
            // Starting: the first repeat at once, so a reader that just opened gets a picture.
            const auto timing = feeding ? timerSpec(std::chrono::nanoseconds(1), kFrameInterval) : itimerspec{};
            ::timerfd_settime(repeat.get(), 0, &timing, nullptr);
        }
        // Nobody holds the device: the newest picture waits, not converted, for the next holder.
        // Only the first one since start() goes out at once: with exclusive_caps=1 apps list the
        // device as a camera only once it was written to.
        if (!feeding && picture_.holdsPicture())
            continue;
        if (const FrameRef picture = latest_.takeNewest()) {
            if (!picture_.show(*picture))
                continue;
            if (!writeFrame(picture_.bytes()))
                break; // the device went away
            if (feeding) {
                // While the pump feeds us its pushes pace the writes. Its ticks move by up to half
                // an interval towards the sender's pictures, so a repeat waits until a push is a
                // whole interval overdue: it never doubles a picture of a steady stream.
                const auto timing = timerSpec(2 * kFrameInterval, kFrameInterval);
                ::timerfd_settime(repeat.get(), 0, &timing, nullptr);
            }
            continue;
        }
        if (repeatDue && picture_.holdsPicture() && !writeFrame(picture_.bytes()))
            break;
    }
    setStreaming(false);
}

void V4L2LoopbackOutput::drainEvents() {
    v4l2_event event{};
    while (xioctl(fd_.get(), VIDIOC_DQEVENT, &event) == 0) {
        if (event.type != kClientUsageEvent)
            continue;
        std::memcpy(&moduleReaders_, event.u.data, sizeof moduleReaders_);
    }
}

bool V4L2LoopbackOutput::writeFrame(std::span<const std::uint8_t> yuyv) {
    const int err = io::writeAll(fd_.get(), yuyv, &stopRequested_);
    if (err == 0)
        ++written_;
    // A reader-less device may refuse nothing; only a vanished device ends the writer.
    return err != ENODEV && err != EPIPE && err != EBADF;
}

void V4L2LoopbackOutput::setStreaming(bool now) {
    if (streaming_.exchange(now) != now)
        reportStreaming(now);
}

} // namespace orvane::outputs
