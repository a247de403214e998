#pragma once
// One stream of the virtual camera: the source stream that apps read, or the sink stream that
// the host writes into. It only answers the framework and hands starts and stops to its device
// source's queue, where all stream state lives.

#include "platform/camdev/camera_device.h"
#include "platform/camdev/provider.h"

#include <memory>
#include <optional>

namespace orvane::extension {

class DeviceSource;

// "1" while any client has the source stream started, else "0". ("4cc_pxlm_glob_0000")
inline const std::string kRunningProperty = camdev::customPropertyName({camdev::camera::kRunningProperty});
// Why outputs that apps open are not available: empty while all run, else one line per missing
// output, "<output>: <reason>". The host shows it where the user sets the camera up.
// ("4cc_pxou_glob_0000")
inline const std::string kOutputProblemsProperty = camdev::customPropertyName({camdev::camera::kOutputsProperty});

class StreamSource final : public camdev::StreamSource {
public:
    StreamSource(const camdev::StreamFormat& format, DeviceSource& owner, bool isSink);

    [[nodiscard]] std::vector<camdev::StreamFormat> formats() const override;
    [[nodiscard]] camdev::PropertySet availableProperties() const override;
    camdev::StreamProperties streamProperties(const camdev::PropertySet& properties, camdev::Error* error) override;
    bool setStreamProperties(const camdev::StreamProperties& properties, camdev::Error* error) override;
    bool authorizedToStartStream(const camdev::Client& client) override;
    bool startStream(camdev::Error* error) override;
    bool stopStream(camdev::Error* error) override;

    std::shared_ptr<camdev::Stream> stream;
    const camdev::StreamFormat format;
    DeviceSource& owner;
    const bool isSink;
    // Touched only on the framework's thread.
    std::optional<camdev::Client> client;
};

} // namespace orvane::extension
