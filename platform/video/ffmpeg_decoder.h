#pragma once
// H.264 decoding with FFmpeg: libavcodec's h264 decoder run synchronously (one access unit in,
// its picture out: low delay, no frame threading), then the decoded picture is scaled and
// converted into a pooled 1280 x 720 BGRA surface: by libyuv (I420 scaling, then I420 to BGRA)
// for the 8-bit 4:2:0 pictures every tablet sends when they need scaling, by one libswscale
// pass for anything else.

#include "platform/surface/surface.h"
#include "platform/video/decoder.h"
#include "platform/video/format_description.h"
#include "platform/video/libav_handles.h"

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

    // How decoded pictures become 1280 x 720 BGRA.
    enum class Scaling {
        // libyuv where the picture needs scaling and libyuv knows its layout and colours, one
        // swscale pass otherwise: libyuv's scale + conversion costs about 0.8 of swscale's at
        // 1080p and 1440 x 1080, about 0.6 at 2732 x 2048; unscaled 1280 x 720, swscale is
        // faster (bench/video_pipeline_bench).
        fastest,
        // One swscale pass (bilinear) for every picture: what the benchmark compares against.
        swscaleOnly,
    };

    // A decoder for `format`; pictures go into surfaces of `pool` (a private pool if none).
    [[nodiscard]] static Creation create(const FormatDescription& format,
                                         std::shared_ptr<surface::SurfacePool> pool = nullptr,
                                         Scaling scaling = Scaling::fastest);

    // Makes FFmpeg decoders, each with a private surface pool.
    [[nodiscard]] static DecoderFactory factory(Scaling scaling = Scaling::fastest);

    [[nodiscard]] Result decode(std::span<const std::uint8_t> accessUnit) override;

private:
    FfmpegDecoder(libav::CodecContext context, libav::Frame frame, libav::Packet packet,
                  std::shared_ptr<surface::SurfacePool> pool, Scaling scaling);

    // The one copy of the compressed bytes: length fields become start codes on the way.
    [[nodiscard]] int fillPacketBuffer(std::span<const std::uint8_t> accessUnit, std::size_t& size);
    [[nodiscard]] int scaleInto(surface::Surface& target);
    [[nodiscard]] int swscaleInto(surface::Surface& target);
    [[nodiscard]] int libyuvInto(surface::Surface& target, const void* colours);

    libav::CodecContext context_;
    libav::Frame frame_;
    // One packet for every picture; it refers to packetBuffer_ only while a picture is sent.
    libav::Packet packet_;
    libav::BufferRef packetBuffer_; // reused while the decoder no longer holds it
    std::shared_ptr<surface::SurfacePool> pool_;
    Scaling scaling_;

    // libyuv scales the planes into this 1280 x 720 I420 picture, then converts it to BGRA:
    // scaling before conversion touches a third of the bytes that converting first would.
    std::vector<std::uint8_t> scaled_;

    // The scaler is set up once per source format, not per picture.
    libav::Scaler scaler_;
    struct ScalerKey {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        bool operator==(const ScalerKey&) const = default;
    } scalerKey_;
};

} // namespace orvane::video
