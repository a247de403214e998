// orvane-camctl: a camera client for people and tests.
//
//   orvane-camctl list
//       every device of every provider with its properties and streams
//   orvane-camctl watch [--uid UID] [--seconds N] [--save DIR] [--save-every K]
//       starts the device's source stream, reports pictures per second each second and in total,
//       optionally saves every K-th picture as DIR/picture-NNNN.png

#include "platform/camdev/camera_device.h"
#include "platform/camdev/system.h"
#include "platform/dispatch/serial_queue.h"
#include "tools/camctl/png_writer.h"

#include <libyuv/convert_argb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

using namespace orvane;
using camdev::ObjectID;

namespace {

constexpr const char* kCameraUID = camdev::camera::kDeviceUID;

std::string describe(camdev::System& system, ObjectID object, std::uint32_t selector) {
    std::uint32_t size = 0;
    if (system.getPropertyDataSize(object, {selector}, size) != camdev::kStatusOK) {
        return "-";
    }
    if (auto text = system.readText(object, selector)) {
        return "\"" + *text + "\"";
    }
    std::vector<std::uint32_t> numbers(size / 4);
    std::uint32_t used = 0;
    if (system.getPropertyData(object, {selector}, size, used, numbers.data()) != camdev::kStatusOK) {
        return "-";
    }
    std::string text;
    for (std::size_t i = 0; i < used / 4; ++i) {
        text += (i ? " " : "") + std::to_string(numbers[i]);
    }
    return text;
}

int list(camdev::System& system) {
    for (auto device : system.readList(camdev::kSystemObject, camdev::selector::devices)) {
        std::printf("device %u uid=%s name=%s model=%s transport=%s\n", device,
                    describe(system, device, camdev::selector::uid).c_str(),
                    describe(system, device, camdev::selector::name).c_str(),
                    describe(system, device, camdev::selector::model).c_str(),
                    camdev::fourCCText(static_cast<std::uint32_t>(
                                           std::stoul(describe(system, device, camdev::selector::transportType) == "-"
                                                          ? "0"
                                                          : describe(system, device, camdev::selector::transportType))))
                        .c_str());
        for (auto stream : system.readList(device, camdev::selector::streams)) {
            std::printf("  stream %u uid=%s name=%s direction=%s format=[%s] running=%s\n", stream,
                        describe(system, stream, camdev::selector::uid).c_str(),
                        describe(system, stream, camdev::selector::name).c_str(),
                        describe(system, stream, camdev::selector::direction).c_str(),
                        describe(system, stream, camdev::selector::format).c_str(),
                        describe(system, stream, camdev::camera::kRunningProperty).c_str());
        }
    }
    return 0;
}

int watch(camdev::System& system, const std::string& uid, int seconds, const std::string& saveDir, int saveEvery) {
    const ObjectID device = camdev::findDevice(system, uid).device.value_or(0);
    const auto streams = device ? system.readList(device, camdev::selector::streams) : std::vector<ObjectID>{};
    if (streams.empty()) {
        std::fprintf(stderr, "no device %s\n", uid.c_str());
        return 1;
    }
    auto queue = std::make_shared<dispatch::SerialQueue>("camctl");
    std::atomic<long> count{0};
    long saved = 0;
    system.setSampleHandler(streams.front(), queue, [&](camdev::ReceivedSample sample) {
        const long n = ++count;
        if (!saveDir.empty() && saveEvery > 0 && (n - 1) % saveEvery == 0) {
            char name[64];
            std::snprintf(name, sizeof(name), "/picture-%04ld.png", saved++);
            const auto& g = sample.picture->geometry();
            const std::uint8_t* data = sample.picture->data();
            if (data != nullptr && g.pixelFormat == camdev::kPixelFormatI420) {
                // The camera's YUV as the colours an app shows (libyuv's "ARGB" is BGRA in memory).
                std::vector<std::uint8_t> bgra(std::size_t{g.width} * 4 * g.height);
                const std::uint8_t* cb = data + std::size_t{g.stride} * g.height;
                const std::uint8_t* cr = cb + std::size_t{g.stride / 2} * (g.height / 2);
                libyuv::I420ToARGB(data, int(g.stride), cb, int(g.stride / 2), cr, int(g.stride / 2), bgra.data(),
                                   int(g.width * 4), int(g.width), int(g.height));
                tools::writePng(saveDir + name, bgra.data(), g.width, g.height, g.width * 4);
            } else if (data != nullptr) {
                tools::writePng(saveDir + name, data, g.width, g.height, g.stride);
            }
        }
    });
    const auto status = system.startStream(device, streams.front());
    if (status != camdev::kStatusOK) {
        std::fprintf(stderr, "start failed: %d\n", status);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    long last = 0;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        const long now = count.load();
        std::printf("second %d: %ld pictures\n", s, now - last);
        std::fflush(stdout);
        last = now;
    }
    system.stopStream(device, streams.front());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("total %ld pictures in %.2f s: %.2f per second\n", count.load(), elapsed, count.load() / elapsed);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: orvane-camctl list | watch [--uid UID] [--seconds N] [--save DIR] [--save-every K]\n");
        return 2;
    }
    const std::string command = argv[1];
    std::string uid = kCameraUID, saveDir;
    int seconds = 5, saveEvery = 30;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--uid") {
            uid = value;
        } else if (option == "--seconds") {
            seconds = std::stoi(value);
        } else if (option == "--save") {
            saveDir = value;
        } else if (option == "--save-every") {
            saveEvery = std::stoi(value);
        }
    }
    camdev::System system;
    if (command == "list") {
        return list(system);
    }
    if (command == "watch") {
        return watch(system, uid, seconds, saveDir, saveEvery);
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
