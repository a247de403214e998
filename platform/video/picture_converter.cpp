#include "platform/video/picture_converter.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::video {
namespace {

int swsColorspace(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_DEFAULT; // BT.601, also for streams that do not say
    }
}

bool isFullRangeFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

bool isFullRange(const AVFrame& frame) {
    return frame.color_range == AVCOL_RANGE_JPEG || isFullRangeFormat(frame.format);
}

// libyuv's conversion constants for the picture's colours, or null where libyuv has none (FCC,
// SMPTE 240M and the like go through swscale, which knows them). "ARGB" in libyuv is BGRA in memory.
const libyuv::YuvConstants* libyuvColours(const AVFrame& frame) {
    if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
        return nullptr;
    }
    const bool full = isFullRange(frame);
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case AVCOL_SPC_BT2020_NCL:
        return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    default:
        return nullptr;
    }
}

constexpr int kChromaWidth = (surface::kWidth + 1) / 2;
constexpr int kChromaHeight = (surface::kHeight + 1) / 2;
constexpr std::size_t kLumaBytes = static_cast<std::size_t>(surface::kWidth) * surface::kHeight;
constexpr std::size_t kChromaBytes = static_cast<std::size_t>(kChromaWidth) * kChromaHeight;

// Opaque black in BGRA, as one 32-bit word in memory order.
constexpr std::uint8_t kBlackBgra[4] = {0, 0, 0, 255};

void paintBlackBgra(std::uint8_t* row, int pixels) {
    for (int i = 0; i < pixels; ++i) {
        std::memcpy(row + 4 * static_cast<std::size_t>(i), kBlackBgra, 4);
    }
}

// The frame's black outside `target`, in a BGRA surface.
void paintBarsBgra(surface::Surface& surface, const Rect& target) {
    auto* pixels = surface.writablePixels();
    const int stride = surface.bytesPerRow();
    for (int y = 0; y < surface::kHeight; ++y) {
        auto* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        if (y < target.y || y >= target.y + target.height) {
            paintBlackBgra(row, surface::kWidth);
            continue;
        }
        paintBlackBgra(row, target.x);
        const int right = target.x + target.width;
        paintBlackBgra(row + 4 * static_cast<std::ptrdiff_t>(right), surface::kWidth - right);
    }
}

// The planes of `frame` from the top left corner of `area` on. The corner is even, so it falls on
// a whole chroma sample of any subsampled layout the decoder gives.
void cropPlanes(const AVFrame& frame, const Rect& area, const std::uint8_t* planes[4]) {
    const auto* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    for (int plane = 0; plane < 4; ++plane) {
        planes[plane] = frame.data[plane];
        if (planes[plane] == nullptr || layout == nullptr) {
            continue;
        }
        int step = 1;
        for (int c = 0; c < layout->nb_components; ++c) {
            if (layout->comp[c].plane == plane) {
                step = layout->comp[c].step;
                break;
            }
        }
        const bool chroma = (layout->flags & AV_PIX_FMT_FLAG_RGB) == 0 && (plane == 1 || plane == 2);
        const int x = chroma ? area.x >> layout->log2_chroma_w : area.x;
        const int y = chroma ? area.y >> layout->log2_chroma_h : area.y;
        planes[plane] += static_cast<std::ptrdiff_t>(y) * frame.linesize[plane] + static_cast<std::ptrdiff_t>(x) * step;
    }
}

} // namespace

PictureConverter::PictureConverter(Scaling scaling) : scaling_(scaling) {}

int PictureConverter::convert(const AVFrame& frame, surface::Surface& target) {
    const auto framing = frameFor(frame.width, frame.height, frame.sample_aspect_ratio.num,
                                  frame.sample_aspect_ratio.den, mode_, surface::kWidth, surface::kHeight);
    // A picture that is already 1280 x 720 and fills the frame only needs converting, and there
    // swscale's own unscaled converter measured faster than libyuv's (bench/video_pipeline_bench).
    const bool scaled = framing.source.width != surface::kWidth || framing.source.height != surface::kHeight ||
                        framing.hasBars(surface::kWidth, surface::kHeight);
    if (scaling_ != Scaling::swscaleOnly && scaled) {
        if (const auto* colours = libyuvColours(frame)) {
            return libyuvInto(frame, framing, target, colours);
        }
    }
    return swscaleInto(frame, framing, target);
}

void PictureConverter::prepare(int width, int height) {
    // Only the libyuv path has scratch of its own; a resize fills, and so faults in, every page.
    const bool scaled = width != surface::kWidth || height != surface::kHeight;
    if (scaling_ != Scaling::swscaleOnly && scaled && scaled_.empty()) {
        scaled_.resize(kLumaBytes + 2 * kChromaBytes);
    }
}

int PictureConverter::libyuvInto(const AVFrame& f, const Framing& framing, surface::Surface& target,
                                 const void* colours) {
    if (scaled_.empty()) {
        scaled_.resize(kLumaBytes + 2 * kChromaBytes);
    }
    auto* scaledY = scaled_.data();
    auto* scaledU = scaledY + kLumaBytes;
    auto* scaledV = scaledU + kChromaBytes;
    const auto& from = framing.source;
    const auto& to = framing.target;
    // Black around the picture, in its own range: the conversion below turns it into black.
    const ScaledArea area{to, isFullRange(f)};
    if (framing.hasBars(surface::kWidth, surface::kHeight) && scaledArea_ != area) {
        std::memset(scaledY, area.fullRange ? 0 : 16, kLumaBytes);
        std::memset(scaledU, 128, 2 * kChromaBytes);
    }
    scaledArea_ = area;

    const std::uint8_t* source[4];
    cropPlanes(f, from, source);
    auto* intoY = scaledY + static_cast<std::ptrdiff_t>(to.y) * surface::kWidth + to.x;
    auto* intoU = scaledU + static_cast<std::ptrdiff_t>(to.y / 2) * kChromaWidth + to.x / 2;
    auto* intoV = scaledV + static_cast<std::ptrdiff_t>(to.y / 2) * kChromaWidth + to.x / 2;
    // 1080p, the common case, shrinks by exactly two thirds: the same bilinear result as libyuv's,
    // without its general column filter. Other sizes go to libyuv, which itself takes the cheaper
    // bilinear filter where a picture shrinks by less than half (1440 x 1080); the box filter
    // averages larger footprints without aliasing.
    const int chromaWidth = (from.width + 1) / 2;
    const int chromaHeight = (from.height + 1) / 2;
    if (TwoThirdsScaler::fits(from.width, from.height, to.width, to.height) &&
        TwoThirdsScaler::fits(chromaWidth, chromaHeight, (to.width + 1) / 2, (to.height + 1) / 2)) {
        twoThirds_.scalePlane(source[0], f.linesize[0], from.width, from.height, intoY, surface::kWidth);
        twoThirds_.scalePlane(source[1], f.linesize[1], chromaWidth, chromaHeight, intoU, kChromaWidth);
        twoThirds_.scalePlane(source[2], f.linesize[2], chromaWidth, chromaHeight, intoV, kChromaWidth);
    } else if (libyuv::I420Scale(source[0], f.linesize[0], source[1], f.linesize[1], source[2], f.linesize[2],
                                 from.width, from.height, intoY, surface::kWidth, intoU, kChromaWidth, intoV,
                                 kChromaWidth, to.width, to.height, libyuv::kFilterBox) != 0) {
        return AVERROR_EXTERNAL;
    }
    return libyuv::I420ToARGBMatrix(scaledY, surface::kWidth, scaledU, kChromaWidth, scaledV, kChromaWidth,
                                    target.writablePixels(), target.bytesPerRow(),
                                    static_cast<const libyuv::YuvConstants*>(colours), surface::kWidth,
                                    surface::kHeight) == 0
               ? 0
               : AVERROR_EXTERNAL;
}

int PictureConverter::swscaleInto(const AVFrame& frame, const Framing& framing, surface::Surface& target) {
    const auto& from = framing.source;
    const auto& to = framing.target;
    const ScalerKey key{frame.width, frame.height, frame.format, frame.colorspace, frame.color_range, framing};
    if (!scaler_ || !(key == scalerKey_)) {
        scalerKey_ = {};
        scaler_.reset(sws_getContext(from.width, from.height, static_cast<AVPixelFormat>(frame.format), to.width,
                                     to.height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_) {
            return AVERROR(EINVAL);
        }
        const bool fullRange = isFullRange(frame);
        const int* coefficients = sws_getCoefficients(swsColorspace(frame.colorspace));
        // Fails harmlessly for sources that are not YUV; the defaults then stand.
        sws_setColorspaceDetails(scaler_.get(), coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 0, 1 << 16, 1 << 16);
        scalerKey_ = key;
    }
    // Surfaces come back from other pictures, maybe framed otherwise: the bars are painted anew.
    if (framing.hasBars(surface::kWidth, surface::kHeight)) {
        paintBarsBgra(target, to);
    }
    const std::uint8_t* source[4];
    cropPlanes(frame, from, source);
    std::uint8_t* planes[4] = {target.writablePixels() + static_cast<std::ptrdiff_t>(to.y) * target.bytesPerRow() +
                                   4 * static_cast<std::ptrdiff_t>(to.x),
                               nullptr, nullptr, nullptr};
    const int strides[4] = {target.bytesPerRow(), 0, 0, 0};
    const int rows = sws_scale(scaler_.get(), source, frame.linesize, 0, from.height, planes, strides);
    return rows == to.height ? 0 : AVERROR_EXTERNAL;
}

} // namespace orvane::video
