#pragma once
// Owning handles for the libav and libswscale objects the decoders use, so that every path that
// leaves early (a failed allocation, an open that fails, the end of a decoder) frees them
// without a hand-written free. Only forward declarations here: FFmpeg's headers stay inside the
// files that call into it.

#include <memory>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace orvane::video::libav {

// Frees each kind of handle with its own libav call; all of them accept null.
struct Free {
    void operator()(AVBufferRef* buffer) const noexcept;
    void operator()(AVCodecContext* context) const noexcept;
    void operator()(AVFrame* frame) const noexcept;
    void operator()(AVPacket* packet) const noexcept;
    void operator()(SwsContext* scaler) const noexcept;
};

using BufferRef = std::unique_ptr<AVBufferRef, Free>;
using CodecContext = std::unique_ptr<AVCodecContext, Free>;
using Frame = std::unique_ptr<AVFrame, Free>;
using Packet = std::unique_ptr<AVPacket, Free>;
using Scaler = std::unique_ptr<SwsContext, Free>;

} // namespace orvane::video::libav
