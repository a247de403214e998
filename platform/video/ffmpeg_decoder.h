#pragma once
// H.264 decoding with FFmpeg: libavcodec's h264 decoder run synchronously (one access unit in,
// its picture out: low delay, no frame threading), then the decoded picture is scaled and
// converted into a pooled 1280 x 720 I420 surface by a PictureConverter.

#include "platform/surface/surface.h"
#include "platform/video/decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/frame_buffer_pool.h"
#include "platform/video/libav_handles.h"
#include "platform/video/picture_converter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane::video {

class FfmpegDecoder final : public Decoder {
public:
    // Statuses are 0 or negative libav error codes; these are the ones the decoder adds itself.
    static const int kStatusMalformedAccessUnit; // the length fields do not fill the access unit
    static const int kStatusNoSurface;           // every surface is still held: picture dropped
    static const int kStatusTooManyNalUnits;     // more than kMaxNalUnitsPerAccessUnit: refused

    // How decoded pictures become 1280 x 720 I420.
    using Scaling = PictureConverter::Scaling;

    // A decoder for `format`; pictures go into surfaces of `pool` (a private pool if none).
    [[nodiscard]] static Creation create(const FormatDescription& format,
                                         std::shared_ptr<surface::SurfacePool> pool = nullptr,
                                         Scaling scaling = Scaling::fastest);

    // Makes FFmpeg decoders, each with a private surface pool.
    [[nodiscard]] static DecoderFactory factory(Scaling scaling = Scaling::fastest);

    [[nodiscard]] Result decode(std::span<const std::uint8_t> accessUnit, const TargetSource& preferred = {}) override;
    void setFramingMode(FramingMode mode) override { converter_.setFramingMode(mode); }

    // Buffers made for libavcodec's pictures so far, those made with the decoder included.
    [[nodiscard]] std::size_t pictureBuffersMade() const { return frameBuffers_->made(); }

private:
    FfmpegDecoder(std::unique_ptr<FrameBufferPool> frameBuffers, libav::CodecContext context, libav::Frame frame,
                  libav::Packet packet, std::shared_ptr<surface::SurfacePool> pool, Scaling scaling);

    // The one copy of the compressed bytes: length fields become start codes on the way.
    [[nodiscard]] int fillPacketBuffer(std::span<const std::uint8_t> accessUnit, std::size_t& size);

    // Outlives the context, whose pictures it hands out buffers for.
    std::unique_ptr<FrameBufferPool> frameBuffers_;
    libav::CodecContext context_;
    libav::Frame frame_;
    // One packet for every picture; it refers to packetBuffer_ only while a picture is sent.
    libav::Packet packet_;
    libav::BufferRef packetBuffer_; // reused while the decoder no longer holds it
    std::shared_ptr<surface::SurfacePool> pool_;
    PictureConverter converter_;
};

} // namespace orvane::video
