#pragma once
// Value types shared by both sides of the camera device interface: object identifiers, property
// addresses, statuses, media times, the video format and sample buffers.

#include "platform/camdev/picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::camdev {

using ObjectID = std::uint32_t;
using Status = std::int32_t;

inline constexpr ObjectID kSystemObject = 1;

constexpr std::uint32_t fourCC(std::string_view text) {
    std::uint32_t code = 0;
    for (char c : text) {
        code = (code << 8) + static_cast<std::uint8_t>(c);
    }
    return code;
}
std::string fourCCText(std::uint32_t code);

// Statuses, four-character codes as the platform reports them (signed).
inline constexpr Status kStatusOK = 0;
inline constexpr Status kStatusBadObject = static_cast<Status>(fourCC("!obj"));
inline constexpr Status kStatusUnknownProperty = static_cast<Status>(fourCC("who?"));
inline constexpr Status kStatusBadPropertySize = static_cast<Status>(fourCC("!siz"));
inline constexpr Status kStatusUnsupported = static_cast<Status>(fourCC("nope"));
inline constexpr Status kStatusNotRunning = static_cast<Status>(fourCC("stop"));
inline constexpr Status kStatusNoProvider = static_cast<Status>(fourCC("!dev"));
inline constexpr Status kStatusBadMessage = static_cast<Status>(fourCC("!msg"));
// The other side is behind and could not take this now; nothing is broken.
inline constexpr Status kStatusBusy = static_cast<Status>(fourCC("busy"));
inline constexpr Status kStatusIllegalOperation = static_cast<Status>(fourCC("nope") + 1);

inline constexpr std::uint32_t kScopeGlobal = fourCC("glob");
inline constexpr std::uint32_t kElementMain = 0;

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// Selectors that the camera device interface answers.
namespace selector {
inline constexpr std::uint32_t devices = fourCC("dev#");
inline constexpr std::uint32_t uid = fourCC("uid ");
inline constexpr std::uint32_t streams = fourCC("stm#");
inline constexpr std::uint32_t name = fourCC("lnam");
inline constexpr std::uint32_t manufacturer = fourCC("lmak");
inline constexpr std::uint32_t transportType = fourCC("tran");
inline constexpr std::uint32_t model = fourCC("lmod");
inline constexpr std::uint32_t direction = fourCC("sdir");
inline constexpr std::uint32_t format = fourCC("frmt");
inline constexpr std::uint32_t frameDuration = fourCC("fdur");
} // namespace selector

// The name under which a provider publishes a custom property: "4cc_pxlm_glob_0000".
std::string customPropertyName(const PropertyAddress& address);
std::optional<PropertyAddress> parseCustomPropertyName(std::string_view name);

// A media time: value / timescale seconds. Timescale 0 means invalid.
struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    [[nodiscard]] bool valid() const { return timescale > 0; }
    [[nodiscard]] double seconds() const { return valid() ? double(value) / timescale : 0.0; }
    static Time invalid() { return {}; }
    friend bool operator==(const Time&, const Time&) = default;
};

// The host clock (monotonic, shared by every process of the machine), in nanoseconds.
Time hostTimeNow();
std::uint64_t hostTimeNanoseconds(const Time& time);

struct VideoFormatDescription {
    std::uint32_t codecType = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;
};

// A description of the picture exactly as it is laid out, or nothing for an unusable picture.
std::optional<VideoFormatDescription> formatDescriptionForImageBuffer(const PixelBuffer& buffer);

struct SampleTiming {
    Time duration;
    Time presentationTimeStamp;
    Time decodeTimeStamp;
};

struct SampleBuffer {
    std::shared_ptr<const PixelBuffer> imageBuffer;
    VideoFormatDescription format;
    SampleTiming timing;
};

// A ready sample buffer wrapping `image` (no copy), or a non-zero status when the description
// does not match the picture.
Status makeReadySampleBuffer(std::shared_ptr<const PixelBuffer> image, const VideoFormatDescription& format,
                             const SampleTiming& timing, std::optional<SampleBuffer>& out);

// Where providers publish their sockets: orvane-camdev (0700) in the user's runtime folder
// (paths::runtimeDirectory()); empty when the user has no private runtime folder.
std::string defaultDirectory();

} // namespace orvane::camdev
