#pragma once
// The small lookups over the camera device interface that the sink writer, the in-use monitor
// and the meter share. All properties are read in the global scope, main element.

#include "platform/camdev/host_api.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::camera {

using camdev::ObjectID;

// Folds the UTF-8 bytes of `text` into a 32-bit code: "glob" -> 0x676C6F62.
std::uint32_t fourCharCode(std::string_view text);

// The identifiers of the property, as many as its reported size holds (size / 4, rounded down);
// empty when the size or the data cannot be read.
std::vector<ObjectID> objectList(camdev::HostInterface& system, ObjectID owner, std::uint32_t selector);

// One text property, or nothing when it cannot be read.
std::optional<std::string> readStringProperty(camdev::HostInterface& system, ObjectID object, std::uint32_t selector);

struct DeviceLookup {
    std::optional<ObjectID> device;
    std::size_t deviceCount = 0; // every entry of the system's list, readable or not
};

// The first device of the system's list whose identifier is `uid`.
DeviceLookup findDevice(camdev::HostInterface& system, const std::string& uid);

// The device's name ("lnam"), or nothing when the device or its name cannot be found.
std::optional<std::string> deviceName(camdev::HostInterface& system, const std::string& uid);

} // namespace orvane::camera
