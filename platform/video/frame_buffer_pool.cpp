#include "platform/video/frame_buffer_pool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <vector>

namespace orvane::video {

namespace {

// Every plane starts on a 64-byte boundary, the widest any of libavcodec's vector code needs,
// whatever the allocator gives.
constexpr std::size_t kPlaneAlign = 64;
// Bytes after each plane that libavcodec's code may read past its end, as its own pool leaves.
constexpr std::size_t kPlaneTail = 16 + kPlaneAlign - 1;

constexpr std::size_t alignUp(std::size_t value) {
    return (value + kPlaneAlign - 1) & ~(kPlaneAlign - 1);
}

std::uint8_t* aligned(std::uint8_t* data) {
    return data + (alignUp(reinterpret_cast<std::uintptr_t>(data)) - reinterpret_cast<std::uintptr_t>(data));
}

} // namespace

FrameBufferPool::~FrameBufferPool() {
    release();
}

void FrameBufferPool::attach(AVCodecContext& context) {
    context.opaque = this;
    context.get_buffer2 = &FrameBufferPool::getBuffer;
}

void FrameBufferPool::prepare(AVCodecContext& context, int format, int width, int height, std::size_t count) {
    Layout layout;
    if (!layoutFor(context, format, width, height, layout) || !use(layout)) {
        return; // the first pictures make their buffers as they come
    }
    shape_ = Shape{format, width, height};
    // Taken all at once so that each is a distinct buffer, then handed back to the pool.
    std::vector<AVBufferRef*> taken;
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (AVBufferRef* buffer = av_buffer_pool_get(pool_)) {
            taken.push_back(buffer);
        }
    }
    for (AVBufferRef*& buffer : taken) {
        av_buffer_unref(&buffer);
    }
}

bool FrameBufferPool::layoutFor(AVCodecContext& context, int format, int width, int height, Layout& layout) {
    const auto pixelFormat = static_cast<AVPixelFormat>(format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat);
    if (descriptor == nullptr || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0 ||
        width <= 0 || height <= 0) {
        return false;
    }
    // The alignment depends on the pixel format the context decodes to, which before the first
    // picture is not set yet.
    const AVPixelFormat decoding = context.pix_fmt;
    context.pix_fmt = pixelFormat;
    int linesizeAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(&context, &width, &height, linesizeAlign);
    context.pix_fmt = decoding;

    int linesize[4] = {};
    for (;;) {
        if (av_image_fill_linesizes(linesize, pixelFormat, width) < 0) {
            return false;
        }
        bool unaligned = false;
        for (int i = 0; i < 4; ++i) {
            unaligned |= linesizeAlign[i] > 0 && linesize[i] % linesizeAlign[i] != 0;
        }
        if (!unaligned) {
            break;
        }
        width += width & ~(width - 1); // the next wider width with one more trailing zero bit
    }
    ptrdiff_t strides[4] = {};
    for (int i = 0; i < 4; ++i) {
        strides[i] = linesize[i];
    }
    std::size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, pixelFormat, height, strides) < 0) {
        return false;
    }
    layout = Layout{};
    std::size_t at = 0;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        layout.linesize[i] = linesize[i];
        layout.offset[i] = at;
        at = alignUp(at + sizes[i] + kPlaneTail);
        layout.planes = i + 1;
    }
    layout.size = at + kPlaneAlign; // room to align the first plane
    return layout.planes > 0;
}

bool FrameBufferPool::use(const Layout& layout) {
    if (pool_ != nullptr && layout == layout_) {
        return true;
    }
    // Buffers of the old layout that pictures still hold stay theirs until they are released.
    release();
    pool_ = av_buffer_pool_init2(layout.size, this, &FrameBufferPool::allocate, nullptr);
    if (pool_ == nullptr) {
        return false;
    }
    layout_ = layout;
    return true;
}

void FrameBufferPool::release() {
    av_buffer_pool_uninit(&pool_);
    layout_ = Layout{};
    shape_ = Shape{};
}

// Zeroed, as libavcodec's own buffers are: the pages are touched here, not by the first picture
// that writes them, and a damaged picture never shows an earlier stream's memory.
AVBufferRef* FrameBufferPool::allocate(void* opaque, std::size_t size) {
    AVBufferRef* buffer = av_buffer_allocz(size);
    if (buffer != nullptr) {
        ++static_cast<FrameBufferPool*>(opaque)->made_;
    }
    return buffer;
}

int FrameBufferPool::getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<FrameBufferPool*>(context->opaque);
    if (self == nullptr) {
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    const Shape shape{frame->format, frame->width, frame->height};
    if (self->pool_ == nullptr || shape != self->shape_) {
        Layout layout;
        if (!layoutFor(*context, shape.format, shape.width, shape.height, layout)) {
            return avcodec_default_get_buffer2(context, frame, flags);
        }
        if (!self->use(layout)) {
            return AVERROR(ENOMEM);
        }
        self->shape_ = shape;
    }
    const Layout& layout = self->layout_;
    AVBufferRef* buffer = av_buffer_pool_get(self->pool_);
    if (buffer == nullptr) {
        return AVERROR(ENOMEM);
    }
    std::uint8_t* base = aligned(buffer->data);
    frame->buf[0] = buffer;
    for (int i = 0; i < layout.planes; ++i) {
        frame->data[i] = base + layout.offset[i];
        frame->linesize[i] = layout.linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

} // namespace orvane::video
