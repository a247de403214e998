#pragma once
// What the receiver needs of an H.264 decoder: made for one stream format, then fed one access
// unit at a time, each turned synchronously into a 1280 x 720 I420 picture in shared memory with
// its shape kept (see framing.h), or a status that says why not. FfmpegDecoder is the software implementation; the receiver gets its
// decoders from a DecoderFactory, the one place where the kind of decoder is chosen.

#include "platform/surface/surface_ref.h"
#include "platform/video/framing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace orvane::video {

class FormatDescription;

class Decoder {
public:
    // Statuses are 0 for success, negative error codes otherwise; the receiver logs them as they
    // are, so an implementation keeps to one family of codes.
    struct Creation {
        int status = 0;
        std::unique_ptr<Decoder> decoder; // present exactly when status is 0
    };

    struct Result {
        int status = 0;
        // Present only with status 0. Status 0 without a picture means the decoder took the
        // access unit and has nothing to show for it yet (no slice in it, or the codec wants
        // more input); that is no failure.
        surface::SurfaceRef picture;
        // The picture was decoded but every surface is still held by someone showing an older
        // one: it is dropped. The stream and the decoder are fine; this is no decode failure.
        bool noFreeSurface = false;
    };

    // Where the caller would like the next picture written (memory another process reads without
    // copying it); it is asked only once a picture is decoded, and when it gives nothing the
    // decoder's own surfaces serve.
    using TargetSource = std::function<std::shared_ptr<surface::Surface>()>;

    virtual ~Decoder() = default;

    // Decodes one access unit whose NAL units each carry a 4-byte big-endian length field. The
    // picture is complete when this returns: nothing is held back for later calls.
    [[nodiscard]] virtual Result decode(std::span<const std::uint8_t> accessUnit,
                                        const TargetSource& preferred = {}) = 0;

    // How pictures of another shape than the camera's are framed, from the next picture on.
    virtual void setFramingMode(FramingMode mode) = 0;

protected:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
};

// Makes a decoder for a stream format (called on the receiver's queue, once per new format).
using DecoderFactory = std::function<Decoder::Creation(const FormatDescription& format)>;

} // namespace orvane::video
