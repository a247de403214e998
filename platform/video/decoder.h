#pragma once
// H.264 decoding into shared-memory pictures: libavcodec's h264 decoder run synchronously (one
// access unit in, its picture out), and libswscale converting and scaling the decoded picture
// straight into a pooled 1280 x 720 BGRA surface.

#include "platform/surface/surface.h"
#include "platform/video/format_description.h"

#include <cstdint>
#include <memory>
#include <span>

struct AVCodecContext;
struct AVFrame;
struct AVBufferRef;
struct SwsContext;

namespace orvane::video {

class Decoder {
public:
    // Statuses are 0 or negative libav error codes; these are the ones the decoder adds itself.
    static const int kStatusMalformedAccessUnit; // the length fields do not fill the access unit
    static const int kStatusNoSurface;           // every surface is still held: picture dropped

    struct Creation {
        int status = 0;
        std::unique_ptr<Decoder> decoder; // present exactly when status is 0
    };
    // A decoder for `format`; pictures go into surfaces of `pool` (a private pool if none).
    [[nodiscard]] static Creation create(const FormatDescription& format,
                                         std::shared_ptr<surface::SurfacePool> pool = nullptr);

    struct Result {
        int status = 0;
        // Present only with status 0. Status 0 without a picture means the decoder took the
        // access unit but produced nothing, which callers count as a failure.
        surface::SurfaceRef picture;
    };
    // Decodes one access unit whose NAL units each carry a 4-byte big-endian length field.
    [[nodiscard]] Result decode(std::span<const std::uint8_t> accessUnit);

    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

private:
    Decoder(AVCodecContext* context, AVFrame* frame, std::shared_ptr<surface::SurfacePool> pool);

    // The one copy of the compressed bytes: length fields become start codes on the way.
    [[nodiscard]] int fillPacketBuffer(std::span<const std::uint8_t> accessUnit, std::size_t& size);
    [[nodiscard]] int scaleInto(surface::Surface& target);

    AVCodecContext* context_;
    AVFrame* frame_;
    AVBufferRef* packetBuffer_ = nullptr; // reused while the decoder no longer holds it
    std::shared_ptr<surface::SurfacePool> pool_;

    // The scaler is set up once per source format, not per picture.
    SwsContext* scaler_ = nullptr;
    struct ScalerKey {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        bool operator==(const ScalerKey&) const = default;
    } scalerKey_;
};

} // namespace orvane::video
