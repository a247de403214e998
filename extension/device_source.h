#pragma once
// The virtual camera device "Orvane (iPad)" and the state its two streams share. Everything that
// changes while streams run (the pump timer, the count of source clients, the sink's client and
// the newest picture) lives on the serial queue `q`; property-change notices leave from
// `announcements`, so neither queue ever waits on the other.

#include "extension/outputs/frame_output.h"
#include "extension/picture_choice.h"
#include "extension/pump_grid.h"
#include "extension/stream_source.h"
#include "platform/camdev/camera_device.h"
#include "platform/camdev/provider.h"
#include "platform/dispatch/executor.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace orvane::extension {

inline constexpr const char* kDeviceName = camdev::camera::kDeviceName;
inline constexpr const char* kDeviceID = camdev::camera::kDeviceUID;
inline constexpr const char* kSourceStreamName = "Orvane.Video";
inline constexpr const char* kSourceStreamID = camdev::camera::kSourceStreamUID;
inline constexpr const char* kSinkStreamName = "Orvane.Sink";
inline constexpr const char* kSinkStreamID = camdev::camera::kSinkStreamUID;
inline constexpr const char* kModel = "Orvane";
inline constexpr std::uint32_t kTransportVirtual = camdev::fourCC("virt");
inline constexpr std::int32_t kWidth = camdev::camera::kWidth;
inline constexpr std::int32_t kHeight = camdev::camera::kHeight;
inline constexpr camdev::Time kFrameDuration{outputs::kFrameRateDen, outputs::kFrameRateNum};
inline constexpr std::chrono::milliseconds kSinkRetryDelay{5};
inline constexpr std::uint32_t kSinkQueueSize = 2;
inline constexpr std::uint32_t kSinkBuffersRequiredForStartup = 1;

// How a stop of the process is reported; the default writes the message and ends the process.
using FatalError = std::function<void(const std::string& message)>;

// The execution contexts and the clock; the defaults are the real ones ("pellix.extension",
// "pellix.extension.announce", the host clock). Tests put hand-pumped ones in their place.
struct Environment {
    std::shared_ptr<dispatch::Executor> q;
    std::shared_ptr<dispatch::Executor> announcements;
    std::function<camdev::Time()> hostClock;
    FatalError fatalError;
};

class DeviceSource final : public camdev::DeviceSource, public std::enable_shared_from_this<DeviceSource> {
public:
    static std::shared_ptr<DeviceSource> create(Environment environment = {});
    ~DeviceSource() override;

    [[nodiscard]] camdev::PropertySet availableProperties() const override;
    camdev::DeviceProperties deviceProperties(const camdev::PropertySet& properties, camdev::Error* error) override;
    bool setDeviceProperties(const camdev::DeviceProperties& properties, camdev::Error* error) override;

    // ---- on q ----
    void startSource();
    void stopSource();
    void startSink(const camdev::Client& client);
    void stopSink();
    void pumpFrame();
    void consumeNext();
    void receiveSinkSample(std::optional<camdev::SampleBuffer> sample, std::uint64_t sequenceNumber);
    void announceRunning();
    void setOutputProblems(std::string text);
    // An in-process viewer of the source stream (the bridge to the outputs): it gets every
    // picture the pump sends, with its serial, on q, as the pump sends it, with no socket,
    // descriptor or thread in between. While one is set it counts as a client of the source
    // stream, so the running state tells the host the truth. Setting a second one replaces the
    // first.
    using LocalViewer = std::function<void(const PictureChoice::Pick& pick)>;
    void startLocalViewer(LocalViewer viewer);
    void stopLocalViewer();
    // Memory that the outputs lend the host to write its pictures into, so that they reach the
    // apps without a copy: the whole set of `lender` (an output's number), by the output's keys.
    // The host that has the sink stream started gets each piece once; a piece that goes is
    // withdrawn; a host that starts the sink stream gets all.
    using LendableMemory = std::map<std::uint64_t, std::shared_ptr<const camdev::PixelBuffer>>;
    void setLendableMemory(std::uint32_t lender, LendableMemory memory);

    // The running state, read on q (waits for q when called from elsewhere).
    bool readRunning();
    // The output problems text, read on q (waits for q when called from elsewhere).
    std::string readOutputProblems();

    // Schedules `work` on q; it runs only while this device source still exists.
    void onQueue(std::function<void(DeviceSource&)> work);

    std::shared_ptr<camdev::Device> device;
    std::shared_ptr<StreamSource> source;
    std::shared_ptr<StreamSource> sink;
    const std::shared_ptr<dispatch::Executor> q;
    const std::shared_ptr<dispatch::Executor> announcements;
    std::unique_ptr<dispatch::Timer> timer;
    std::int64_t sourceStarts = 0;
    std::optional<camdev::Client> sinkClient;
    // What the pump sends (q only): the sink's newest picture, or black.
    PictureChoice pictures;
    std::string outputProblems;
    // When the pump sends (q only): its grid follows the sink's pictures.
    PumpGrid grid;
    std::uint64_t picturesSent = 0;

private:
    explicit DeviceSource(Environment environment);
    void makeStreams();
    camdev::Time now() const { return hostClock_(); }
    static PumpGrid::Nanoseconds nanoseconds(const camdev::Time& time);
    // Sets the pump timer to the grid's next tick (q only).
    void armPump(PumpGrid::Nanoseconds now);
    void sendPicture(const camdev::Time& time);

    std::function<camdev::Time()> hostClock_;
    FatalError fatalError_;
    LocalViewer localViewer_;
    // Every lender's memory (q only), by lender and key (see lendingKey).
    LendableMemory lendable_;
    void lendAll();
    // Pending 5 ms retries of the sink consumption, by number (q only).
    std::map<std::uint64_t, std::unique_ptr<dispatch::Timer>> retries_;
    std::uint64_t nextRetry_ = 1;

    friend class ProviderSource;
};

// Fills `picture`'s whole data area, row padding included, with black in the camera's colours.
void fillBlack(camdev::Picture& picture);

} // namespace orvane::extension
