// A camera app for the benches: a pw_stream linked to orvane's camera node that asks for I420
// at one size as browsers take the camera, and reads from every buffer it receives the index
// the sender drew into the picture (picture_index.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_stream;
struct spa_pod;

namespace orvane::bench {

struct Arrival {
    std::chrono::steady_clock::time_point at; // CLOCK_MONOTONIC, as libstdc++'s steady clock
    int index; // -1: no index could be read
};

class CameraConsumer {
public:
    // The index in a buffer's luma (width x height, as asked for).
    using Reader = std::function<std::optional<int>(const std::uint8_t* luma, int stride)>;
    // Called for each buffer on the consumer's PipeWire thread, as it arrives.
    using Listener = std::function<void(const Arrival&)>;

    struct Setup {
        std::string name;     // the stream's node name
        int width = 1280;     // the camera's size and rate, as asked for
        int height = 720;
        int rate = 30;
        Reader read;
        std::size_t keep = 0; // arrivals kept for arrivals(), the first ones
        Listener listener;
    };

    explicit CameraConsumer(Setup setup);
    ~CameraConsumer();
    CameraConsumer(const CameraConsumer&) = delete;
    CameraConsumer& operator=(const CameraConsumer&) = delete;

    bool start();
    void stop();

    // Valid once stopped.
    [[nodiscard]] const std::vector<Arrival>& arrivals() const { return arrivals_; }
    // Buffers received so far.
    [[nodiscard]] std::size_t count() const { return count_.load(); }

private:
    void formatChanged(std::uint32_t id, const spa_pod* param);
    void process();

    Setup setup_;
    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    bool started_ = false;
    int width_ = 0;
    int height_ = 0;
    std::vector<Arrival> arrivals_;
    std::atomic<std::size_t> count_{0};
};

} // namespace orvane::bench
