#pragma once
// A sender's stream, from its parameter sets to decoded pictures: the format those sets describe,
// the decoder made for it, how pictures of another shape are framed, and the log lines of what
// goes wrong. Where a picture goes once decoded (the camera, the preview) is the receiver's.
//
// Lives on the receiver's queue ("pellix.mac"), like everything the receiver does with a stream.

#include "platform/log/log_limiter.h"
#include "platform/video/decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/framing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvane {

class StreamDecoder {
public:
    StreamDecoder(video::DecoderFactory factory, std::function<void(std::string)> log);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // The sender's parameter sets: a decoder for their format, unless it is the one running (the
    // same sets again leave it undisturbed). Sets that describe no format change nothing.
    void parameterSets(const std::vector<std::vector<std::uint8_t>>& sets);

    // Forgets the format and the decoder, and gives back what they took: the stream ended, was
    // refused, or a new sender's begins.
    void drop();

    // For this decoder and every later one.
    void setFramingMode(video::FramingMode mode);

    // One access unit into a picture, written into `preferred`'s surface when it gives one.
    // Nothing without a decoder, while the decoder has nothing to show yet, when it failed
    // (logged: a refusal within bounds, a failed decode once), or when no surface was free
    // (counted in picturesWithoutSurface).
    surface::SurfaceRef decode(std::span<const std::uint8_t> unit, const video::Decoder::TargetSource& preferred);

    [[nodiscard]] const video::Decoder* decoder() const { return decoder_.get(); }
    [[nodiscard]] const video::FormatDescription* format() const { return format_.get(); }
    // A failed decode has been logged (once per run).
    [[nodiscard]] bool failureLogged() const { return decodeErrorLogged_; }
    // Decoded pictures dropped because every surface was still held, since the start.
    [[nodiscard]] std::int64_t picturesWithoutSurface() const { return picturesWithoutSurface_; }

private:
    void failed(int status);

    video::DecoderFactory factory_;
    std::function<void(std::string)> log_;
    std::shared_ptr<const video::FormatDescription> format_;
    std::unique_ptr<video::Decoder> decoder_;
    video::FramingMode framing_ = video::FramingMode::automatic;
    // A failed decode is logged once per run; a stream that fails keeps failing.
    bool decodeErrorLogged_ = false;
    // Pictures refused for what they are (not failed decodes): logged within bounds, as a
    // sender can send them as often as it likes.
    LogLimiter refusedPictures_{std::chrono::seconds(1), 5};
    std::int64_t picturesWithoutSurface_ = 0;
};

} // namespace orvane
