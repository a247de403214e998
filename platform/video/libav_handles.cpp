#include "platform/video/libav_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace orvane::video::libav {

void Free::operator()(AVBufferRef* buffer) const noexcept {
    av_buffer_unref(&buffer);
}

// Also frees the extradata the context was given.
void Free::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}

void Free::operator()(AVFrame* frame) const noexcept {
    av_frame_free(&frame);
}

void Free::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}

void Free::operator()(SwsContext* scaler) const noexcept {
    sws_freeContext(scaler);
}

} // namespace orvane::video::libav
