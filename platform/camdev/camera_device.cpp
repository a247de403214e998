#include "platform/camdev/camera_device.h"

namespace orvane::camdev {

namespace {

// The list, or nothing when it cannot be read.
std::optional<std::vector<ObjectID>> readObjectList(HostInterface& system, ObjectID owner, std::uint32_t selector) {
    const PropertyAddress address{selector};
    std::uint32_t size = 0;
    if (system.getPropertyDataSize(owner, address, size) != kStatusOK) {
        return std::nullopt;
    }
    if (size == 0) {
        return std::vector<ObjectID>{};
    }
    std::vector<ObjectID> ids(size / 4, 0);
    std::uint32_t used = 0;
    const auto room = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
    if (system.getPropertyData(owner, address, room, used, ids.data()) != kStatusOK) {
        return std::nullopt;
    }
    // The bytes actually written are not looked at: the list is as long as the size said.
    return ids;
}

} // namespace

std::vector<ObjectID> objectList(HostInterface& system, ObjectID owner, std::uint32_t selector) {
    return readObjectList(system, owner, selector).value_or(std::vector<ObjectID>{});
}

std::optional<std::string> readStringProperty(HostInterface& system, ObjectID object, std::uint32_t selector) {
    TextRef text = 0;
    std::uint32_t used = 0;
    if (system.getPropertyData(object, PropertyAddress{selector}, sizeof(text), used, &text) != kStatusOK ||
        text == 0) {
        return std::nullopt;
    }
    auto converted = system.copyText(text);
    system.releaseText(text);
    return converted;
}

DeviceLookup findDevice(HostInterface& system, std::string_view uid) {
    DeviceLookup result;
    const auto listed = readObjectList(system, kSystemObject, selector::devices);
    result.listRead = listed.has_value();
    const auto devices = listed.value_or(std::vector<ObjectID>{});
    result.deviceCount = devices.size();
    for (auto device : devices) {
        const auto identifier = readStringProperty(system, device, selector::uid);
        if (identifier && *identifier == uid) {
            result.device = device;
            break;
        }
    }
    return result;
}

std::optional<std::string> deviceName(HostInterface& system, std::string_view uid) {
    const auto found = findDevice(system, uid);
    if (!found.device) {
        return std::nullopt;
    }
    return readStringProperty(system, *found.device, selector::name);
}

} // namespace orvane::camdev
