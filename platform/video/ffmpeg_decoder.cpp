#include "platform/video/ffmpeg_decoder.h"

#include "platform/video/parameter_sets.h"
#include "platform/video/stream_limits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

namespace orvane::video {

const int FfmpegDecoder::kStatusMalformedAccessUnit = AVERROR_INVALIDDATA;
const int FfmpegDecoder::kStatusNoSurface = AVERROR(ENOBUFS);
// A tag of our own: no libav error code can be taken for it.
const int FfmpegDecoder::kStatusTooManyNalUnits = FFERRTAG('O', 'N', 'A', 'L');

namespace {

// What a steady stream holds at once: the picture being written, the one the camera shows and
// one a writer or the preview still reads. More are made on demand, up to the pool's limit.
constexpr std::size_t kPreparedSurfaces = 3;

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// The host prints nothing: libav's own diagnostics would go to stderr.
void silenceLibav() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Parameter sets as Annex B extradata, sequence sets first so that every picture set finds the
// sequence set it names, each group in the order the sender gave.
std::vector<std::uint8_t> annexBExtradata(const FormatDescription& format) {
    std::vector<std::uint8_t> out;
    for (const int wanted : {static_cast<int>(NalType::sps), static_cast<int>(NalType::pps)}) {
        for (const auto& set : format.parameterSets()) {
            if (nalUnitType(set) == wanted) {
                out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
                out.insert(out.end(), set.begin(), set.end());
            }
        }
    }
    return out;
}

// The layout libavcodec will decode the stream's pictures into, as its parameter sets tell it:
// the pixel format and the coded size. Nothing for formats the decoder's buffers are not made
// ahead for (high bit depths); those make them as the first pictures come.
struct PictureGeometry {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int codedWidth = 0;
    int codedHeight = 0;
    // The reference pictures and the one being decoded; the one handed over is one of them or
    // is released before the next is decoded.
    std::size_t buffers = 0;
};

std::optional<PictureGeometry> geometryOf(const FormatDescription& format) {
    for (const auto& set : format.parameterSets()) {
        if (nalUnitType(set) != static_cast<int>(NalType::sps)) {
            continue;
        }
        const auto sps = parseSequenceParameterSet(set);
        if (!sps || sps->bitDepthLuma != 8 || sps->bitDepthChroma != 8) {
            return std::nullopt;
        }
        PictureGeometry geometry;
        geometry.format = sps->chromaFormatIdc == 3   ? AV_PIX_FMT_YUV444P
                          : sps->chromaFormatIdc == 2 ? AV_PIX_FMT_YUV422P
                                                      : AV_PIX_FMT_YUV420P;
        geometry.codedWidth = sps->codedWidth;
        geometry.codedHeight = sps->codedHeight;
        geometry.buffers = static_cast<std::size_t>(sps->maxRefFrames) + 1;
        return geometry;
    }
    return std::nullopt;
}

} // namespace

Decoder::Creation FfmpegDecoder::create(const FormatDescription& format, std::shared_ptr<surface::SurfacePool> pool,
                                        Scaling scaling) {
    silenceLibav();
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    if (codec == nullptr) {
        return {AVERROR_DECODER_NOT_FOUND, nullptr};
    }
    libav::CodecContext context(avcodec_alloc_context3(codec));
    libav::Frame frame(av_frame_alloc());
    libav::Packet packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        return {AVERROR(ENOMEM), nullptr};
    }
    // One access unit in, its picture out, on the calling thread.
    context->thread_count = 1;
    context->thread_type = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A damaged picture is a failed picture, not a concealed one that looks like success.
    context->err_recognition |= AV_EF_EXPLODE;

    // The context owns its extradata from here on and frees it with itself.
    const auto extradata = annexBExtradata(format);
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata == nullptr) {
        return {AVERROR(ENOMEM), nullptr};
    }
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());

    auto frameBuffers = std::make_unique<FrameBufferPool>();
    frameBuffers->attach(*context);
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
        return {status, nullptr};
    }
    // Made and touched now, not by the stream's first pictures as libavcodec's own pool would.
    if (const auto geometry = geometryOf(format)) {
        frameBuffers->prepare(*context, geometry->format, geometry->codedWidth, geometry->codedHeight,
                              geometry->buffers);
    }
    if (!pool) {
        pool = std::make_shared<surface::SurfacePool>();
    }
    // A new stream's pictures follow its parameter sets at once: what they need is made now,
    // not while the first of them are on their way to the camera.
    pool->prepare(kPreparedSurfaces);
    auto decoder = std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(
        std::move(frameBuffers), std::move(context), std::move(frame), std::move(packet), std::move(pool), scaling));
    return {0, std::move(decoder)};
}

DecoderFactory FfmpegDecoder::factory(Scaling scaling) {
    return [scaling](const FormatDescription& format) { return create(format, nullptr, scaling); };
}

FfmpegDecoder::FfmpegDecoder(std::unique_ptr<FrameBufferPool> frameBuffers, libav::CodecContext context,
                             libav::Frame frame, libav::Packet packet, std::shared_ptr<surface::SurfacePool> pool,
                             Scaling scaling)
    : frameBuffers_(std::move(frameBuffers)),
      context_(std::move(context)),
      frame_(std::move(frame)),
      packet_(std::move(packet)),
      pool_(std::move(pool)),
      converter_(scaling) {}

int FfmpegDecoder::fillPacketBuffer(std::span<const std::uint8_t> accessUnit, std::size_t& size) {
    // A 4-byte length field and a 4-byte start code have the same size, so the Annex B form is
    // never longer than the input.
    if (accessUnit.size() > static_cast<std::size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
        return kStatusMalformedAccessUnit; // far beyond any message; libav sizes are int
    }
    const std::size_t needed = accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE;
    // The decoder may still refer to the last picture's bytes; then they get a fresh buffer.
    if (!packetBuffer_ || !av_buffer_is_writable(packetBuffer_.get()) ||
        static_cast<std::size_t>(packetBuffer_->size) < needed) {
        packetBuffer_.reset(av_buffer_alloc(needed));
        if (!packetBuffer_) {
            return AVERROR(ENOMEM);
        }
    }
    std::uint8_t* out = packetBuffer_->data;
    std::size_t at = 0;
    std::size_t written = 0;
    std::size_t units = 0;
    while (at < accessUnit.size()) {
        if (accessUnit.size() - at < 4) {
            return kStatusMalformedAccessUnit;
        }
        const std::size_t length = (std::size_t{accessUnit[at]} << 24) | (std::size_t{accessUnit[at + 1]} << 16) |
                                   (std::size_t{accessUnit[at + 2]} << 8) | std::size_t{accessUnit[at + 3]};
        at += 4;
        if (length > accessUnit.size() - at) {
            return kStatusMalformedAccessUnit;
        }
        if (length > 0) {
            // libavcodec keeps some kilobytes for each NAL unit of the largest access unit it
            // has seen, for as long as the decoder lives.
            if (++units > kMaxNalUnitsPerAccessUnit) {
                return kStatusTooManyNalUnits;
            }
            std::memcpy(out + written, kStartCode, 4);
            std::memcpy(out + written + 4, accessUnit.data() + at, length);
            written += 4 + length;
        }
        at += length;
    }
    std::memset(out + written, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    size = written;
    return written > 0 ? 0 : kStatusMalformedAccessUnit;
}

Decoder::Result FfmpegDecoder::decode(std::span<const std::uint8_t> accessUnit, const TargetSource& preferred) {
    std::size_t size = 0;
    if (const int status = fillPacketBuffer(accessUnit, size); status < 0) {
        return {status, nullptr};
    }
    // The packet lends the decoder a reference to the buffer; the decoder keeps its own if it
    // needs the bytes longer, so ours is dropped as soon as the packet has been sent.
    packet_->buf = av_buffer_ref(packetBuffer_.get());
    if (packet_->buf == nullptr) {
        return {AVERROR(ENOMEM), nullptr};
    }
    packet_->data = packetBuffer_->data;
    packet_->size = static_cast<int>(size);
    int status = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (status < 0) {
        return {status, nullptr};
    }
    status = avcodec_receive_frame(context_.get(), frame_.get());
    if (status == AVERROR(EAGAIN)) {
        return {0, nullptr};
    }
    if (status < 0) {
        return {status, nullptr};
    }

    if ((frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame_->decode_error_flags != 0) {
        av_frame_unref(frame_.get());
        return {AVERROR_INVALIDDATA, nullptr};
    }

    Result result;
    std::shared_ptr<surface::Surface> target = preferred ? preferred() : nullptr;
    if (!target) {
        target = pool_->acquire();
    }
    if (target) {
        status = converter_.convert(*frame_, *target);
        if (status == 0) {
            result.picture = std::move(target);
        }
        result.status = status;
    } else {
        result.status = kStatusNoSurface;
        result.noFreeSurface = true;
    }
    av_frame_unref(frame_.get());
    return result;
}

} // namespace orvane::video
