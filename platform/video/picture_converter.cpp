#include "platform/video/picture_converter.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstddef>
#include <cstdint>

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

} // namespace

PictureConverter::PictureConverter(Scaling scaling) : scaling_(scaling) {}

int PictureConverter::convert(const AVFrame& frame, surface::Surface& target) {
    // A picture that is already 1280 x 720 only needs converting, and there swscale's own
    // unscaled converter measured faster than libyuv's (bench/video_pipeline_bench).
    const bool scaled = frame.width != surface::kWidth || frame.height != surface::kHeight;
    if (scaling_ != Scaling::swscaleOnly && scaled) {
        if (const auto* colours = libyuvColours(frame)) {
            return libyuvInto(frame, target, colours);
        }
    }
    return swscaleInto(frame, target);
}

void PictureConverter::prepare(int width, int height) {
    // Only the libyuv path has scratch of its own; a resize fills, and so faults in, every page.
    const bool scaled = width != surface::kWidth || height != surface::kHeight;
    if (scaling_ != Scaling::swscaleOnly && scaled && scaled_.empty()) {
        scaled_.resize(kLumaBytes + 2 * kChromaBytes);
    }
}

int PictureConverter::libyuvInto(const AVFrame& f, surface::Surface& target, const void* colours) {
    if (scaled_.empty()) {
        scaled_.resize(kLumaBytes + 2 * kChromaBytes);
    }
    auto* scaledY = scaled_.data();
    auto* scaledU = scaledY + kLumaBytes;
    auto* scaledV = scaledU + kChromaBytes;
    // 1080p, the common case, shrinks by exactly two thirds: the same bilinear result as libyuv's,
    // without its general column filter. Other sizes go to libyuv, which itself takes the cheaper
    // bilinear filter where a picture shrinks by less than half (1440 x 1080); the box filter
    // averages larger footprints without aliasing.
    const int chromaWidth = (f.width + 1) / 2;
    const int chromaHeight = (f.height + 1) / 2;
    if (TwoThirdsScaler::fits(f.width, f.height, surface::kWidth, surface::kHeight) &&
        TwoThirdsScaler::fits(chromaWidth, chromaHeight, kChromaWidth, surface::kHeight / 2)) {
        twoThirds_.scalePlane(f.data[0], f.linesize[0], f.width, f.height, scaledY, surface::kWidth);
        twoThirds_.scalePlane(f.data[1], f.linesize[1], chromaWidth, chromaHeight, scaledU, kChromaWidth);
        twoThirds_.scalePlane(f.data[2], f.linesize[2], chromaWidth, chromaHeight, scaledV, kChromaWidth);
    } else if (libyuv::I420Scale(f.data[0], f.linesize[0], f.data[1], f.linesize[1], f.data[2], f.linesize[2], f.width,
                                 f.height, scaledY, surface::kWidth, scaledU, kChromaWidth, scaledV, kChromaWidth,
                                 surface::kWidth, surface::kHeight, libyuv::kFilterBox) != 0) {
        return AVERROR_EXTERNAL;
    }
    return libyuv::I420ToARGBMatrix(scaledY, surface::kWidth, scaledU, kChromaWidth, scaledV, kChromaWidth,
                                    target.writablePixels(), target.bytesPerRow(),
                                    static_cast<const libyuv::YuvConstants*>(colours), surface::kWidth,
                                    surface::kHeight) == 0
               ? 0
               : AVERROR_EXTERNAL;
}

int PictureConverter::swscaleInto(const AVFrame& frame, surface::Surface& target) {
    const ScalerKey key{frame.width, frame.height, frame.format, frame.colorspace, frame.color_range};
    if (!scaler_ || !(key == scalerKey_)) {
        scalerKey_ = {};
        scaler_.reset(sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                     surface::kWidth, surface::kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr));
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
    std::uint8_t* planes[4] = {target.writablePixels(), nullptr, nullptr, nullptr};
    const int strides[4] = {target.bytesPerRow(), 0, 0, 0};
    const int rows = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
    return rows == surface::kHeight ? 0 : AVERROR_EXTERNAL;
}

} // namespace orvane::video
