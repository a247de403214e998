/*
 * Converts codes, property addresses and clock times between their forms, and checks pictures
 * before wrapping them. Building and parsing a custom property name are inverses for elements up
 * to 9999. A sample buffer is made only if the format derived from its picture equals the
 * caller's. No state is kept between calls.
 */
#include "platform/camdev/types.h"
#include "platform/paths/runtime_directory.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace orvane::camdev {

std::string fourCCText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // The top byte comes first: shifts of 24, 16, 8 and 0 undo fourCC().
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    return text;
}

std::string customPropertyName(const PropertyAddress& address) {
    std::string element = std::to_string(address.element);
    // Element 7 becomes "0007"; one above 9999 keeps its extra digits, and the parser then rejects
    // the name for its length.
    if (element.size() < 4) {
        element.insert(0, 4 - element.size(), '0');
    }
    return "4cc_" + fourCCText(address.selector) + "_" + fourCCText(address.scope) + "_" + element;
}

std::optional<PropertyAddress> parseCustomPropertyName(std::string_view name) {
    // 4cc_ssss_cccc_eeee
    if (name.size() != 18 || name.substr(0, 4) != "4cc_" || name[8] != '_' || name[13] != '_') {
        return std::nullopt;
    }
    std::uint32_t element = 0;
    // Exactly four characters remain, so element cannot exceed 9999 or overflow.
    for (char c : name.substr(14)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        element = element * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return PropertyAddress{fourCC(name.substr(4, 4)), fourCC(name.substr(9, 4)), element};
}

Time hostTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return Time{std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec, 1'000'000'000};
}

std::uint64_t hostTimeNanoseconds(const Time& time) {
    const double ns = time.seconds() * 1'000'000'000.0;
    // An invalid time has seconds() of 0, so it gives 0 like a negative one, whose conversion to
    // unsigned would be undefined.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::optional<VideoFormatDescription> formatDescriptionForImageBuffer(const PixelBuffer& buffer) {
    const auto& g = buffer.geometry();
    if (!g.plausible() || buffer.fd() < 0) {
        return std::nullopt;
    }
    return VideoFormatDescription{g.pixelFormat, std::int32_t(g.width), std::int32_t(g.height)};
}

Status makeReadySampleBuffer(std::shared_ptr<const PixelBuffer> image, const VideoFormatDescription& format,
                             const SampleTiming& timing, std::optional<SampleBuffer>& out) {
    // Cleared first, so a failed call leaves no earlier sample in out.
    out.reset();
    if (!image) {
        return kStatusBadMessage;
    }
    const auto actual = formatDescriptionForImageBuffer(*image);
    if (!actual || !(*actual == format)) {
        return kStatusBadMessage;
    }
    out = SampleBuffer{std::move(image), format, timing};
    return kStatusOK;
}

std::string defaultDirectory() {
    const auto runtime = paths::runtimeDirectory();
    // Without a private runtime folder there is no directory: publishing fails and reports it,
    // clients find no providers; the sockets never land in a shared folder.
    return runtime.empty() ? std::string() : (runtime / "orvane-camdev").string();
}

} // namespace orvane::camdev
