#include "host/camera/camera_lookup.h"

namespace orvane::camera {

namespace {
camdev::PropertyAddress globalAddress(std::uint32_t selector) {
    return camdev::PropertyAddress{selector, fourCharCode("glob"), 0};
}
} // namespace

std::uint32_t fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    for (char c : text) {
        code = (code << 8) + static_cast<std::uint8_t>(c);
    }
    return code;
}

std::vector<ObjectID> objectList(camdev::HostInterface& system, ObjectID owner, std::uint32_t selector) {
    const auto address = globalAddress(selector);
    std::uint32_t size = 0;
    if (system.getPropertyDataSize(owner, address, size) != camdev::kStatusOK || size == 0) {
        return {};
    }
    std::vector<ObjectID> ids(size / 4, 0);
    std::uint32_t used = 0;
    const auto room = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
    if (system.getPropertyData(owner, address, room, used, ids.data()) != camdev::kStatusOK) {
        return {};
    }
    // The bytes actually written are not looked at: the list is as long as the size said.
    return ids;
}

std::optional<std::string> readStringProperty(camdev::HostInterface& system, ObjectID object, std::uint32_t selector) {
    camdev::TextRef text = 0;
    std::uint32_t used = 0;
    if (system.getPropertyData(object, globalAddress(selector), sizeof(text), used, &text) != camdev::kStatusOK ||
        text == 0) {
        return std::nullopt;
    }
    auto converted = system.copyText(text);
    system.releaseText(text);
    return converted;
}

DeviceLookup findDevice(camdev::HostInterface& system, const std::string& uid) {
    DeviceLookup result;
    const auto devices = objectList(system, camdev::kSystemObject, fourCharCode("dev#"));
    result.deviceCount = devices.size();
    for (auto device : devices) {
        const auto identifier = readStringProperty(system, device, fourCharCode("uid "));
        if (identifier && *identifier == uid) {
            result.device = device;
            break;
        }
    }
    return result;
}

std::optional<std::string> deviceName(camdev::HostInterface& system, const std::string& uid) {
    const auto found = findDevice(system, uid);
    if (!found.device) {
        return std::nullopt;
    }
    return readStringProperty(system, *found.device, fourCharCode("lnam"));
}

} // namespace orvane::camera
