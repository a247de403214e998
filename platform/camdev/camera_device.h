#pragma once
// The virtual camera as both programs know it: the identifiers the extension publishes and the
// host looks for, the custom properties on its source stream, and the lookups a client of the
// camera device interface makes to find it.

#include "platform/camdev/host_api.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::camdev {

namespace camera {
inline constexpr const char* kDeviceUID = "7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A01";
inline constexpr const char* kSourceStreamUID = "7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A02";
inline constexpr const char* kSinkStreamUID = "7E42B9D0-3A6C-4F15-8B27-C90D1E5F6A03";
inline constexpr const char* kDeviceName = "Orvane (iPad)";
// The camera's one picture format: what the host writes into the sink stream, what the device
// publishes and what every output republishes.
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;

// On the source stream: "1" while some client has it started.
inline constexpr std::uint32_t kRunningProperty = fourCC("pxlm");
// On the source stream: one "<output>: <reason>" line per camera output that does not run.
inline constexpr std::uint32_t kOutputsProperty = fourCC("pxou");
} // namespace camera

// All properties below are read in the global scope, main element.

// The identifiers of the property, as many as its reported size holds (size / 4, rounded down);
// empty when the size or the data cannot be read.
std::vector<ObjectID> objectList(HostInterface& system, ObjectID owner, std::uint32_t selector);

// One text property, or nothing when it cannot be read.
std::optional<std::string> readStringProperty(HostInterface& system, ObjectID object, std::uint32_t selector);

struct DeviceLookup {
    std::optional<ObjectID> device;
    std::size_t deviceCount = 0; // every entry of the system's list, readable or not
    // Whether the system's list itself could be read: without it, a missing device says
    // nothing about whether the device is there (its provider may just not be answering).
    bool listRead = false;
};

// The first device of the system's list whose identifier is `uid`.
DeviceLookup findDevice(HostInterface& system, std::string_view uid);

// The device's name, or nothing when the device or its name cannot be found.
std::optional<std::string> deviceName(HostInterface& system, std::string_view uid);

} // namespace orvane::camdev
