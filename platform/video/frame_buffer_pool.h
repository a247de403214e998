#pragma once
// The buffers libavcodec decodes pictures into, from a pool of our own. libavcodec's default pool
// makes and zeroes a buffer the first time a picture needs one more, so a new stream's first
// pictures each paid for a few megabytes of fresh memory at 1080p. This pool is made, and its
// memory touched, as soon as the parameter sets give the picture size and the number of
// reference pictures, before the first picture. Pictures of another layout (a size change
// within the stream) re-make the pool for that layout; pictures still held keep their buffers.

#include <cstddef>

struct AVBufferPool;
struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;

namespace orvane::video {

class FrameBufferPool {
public:
    FrameBufferPool() = default;
    ~FrameBufferPool();
    FrameBufferPool(const FrameBufferPool&) = delete;
    FrameBufferPool& operator=(const FrameBufferPool&) = delete;

    // Makes the context take its picture buffers from this pool, which must outlive it. Called
    // before the context is opened.
    void attach(AVCodecContext& context);

    // Makes and touches `count` buffers for pictures of `format` (an AVPixelFormat) at the coded
    // size `width` x `height`, as the attached context will ask for them.
    void prepare(AVCodecContext& context, int format, int width, int height, std::size_t count);

    // Buffers made so far, for every layout.
    [[nodiscard]] std::size_t made() const { return made_; }

private:
    struct Layout {
        int linesize[4] = {0, 0, 0, 0};
        std::size_t offset[4] = {0, 0, 0, 0};
        int planes = 0;
        std::size_t size = 0;
        friend bool operator==(const Layout&, const Layout&) = default;
    };

    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags);
    static AVBufferRef* allocate(void* opaque, std::size_t size);
    [[nodiscard]] static bool layoutFor(AVCodecContext& context, int format, int width, int height, Layout& layout);

    // False when `layout` cannot be pooled (out of memory).
    [[nodiscard]] bool use(const Layout& layout);
    void release();

    // The picture format and coded size the pool's layout was worked out for, so that each
    // picture of the stream takes its buffer without working it out again.
    struct Shape {
        int format = -1;
        int width = 0;
        int height = 0;
        friend bool operator==(const Shape&, const Shape&) = default;
    };

    AVBufferPool* pool_ = nullptr;
    Layout layout_;
    Shape shape_;
    std::size_t made_ = 0;
};

} // namespace orvane::video
