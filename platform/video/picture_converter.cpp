#include "platform/video/picture_converter.h"

#include "platform/video/yuv_colours.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::video {
namespace {

bool isFullRangeFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// What the stream says its YUV means; a stream that says nothing is BT.601, as decoders take it.
YuvColours coloursOf(const AVFrame& frame) {
    YuvColours colours;
    colours.fullRange = frame.color_range == AVCOL_RANGE_JPEG || isFullRangeFormat(frame.format);
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        colours.matrix = YuvMatrix::bt709;
        break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        colours.matrix = YuvMatrix::bt2020;
        break;
    case AVCOL_SPC_FCC:
        colours.matrix = YuvMatrix::fcc;
        break;
    case AVCOL_SPC_SMPTE240M:
        colours.matrix = YuvMatrix::smpte240m;
        break;
    default:
        colours.matrix = YuvMatrix::bt601;
        break;
    }
    return colours;
}

bool isEightBit420(const AVFrame& frame) {
    return frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
}

// The frame's black outside `target`, in the camera's colours.
void paintBars(surface::Surface& surface, const Rect& target) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int width = surface::kWidth >> shift;
        const int height = surface::kHeight >> shift;
        const Rect area{target.x >> shift, target.y >> shift, target.width >> shift, target.height >> shift};
        const std::uint8_t black = plane == 0 ? 16 : 128;
        const int stride = surface::Surface::planeStride(plane);
        auto* pixels = surface.writablePlane(plane);
        for (int y = 0; y < height; ++y) {
            auto* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            if (y < area.y || y >= area.y + area.height) {
                std::memset(row, black, static_cast<std::size_t>(width));
                continue;
            }
            std::memset(row, black, static_cast<std::size_t>(area.x));
            const int right = area.x + area.width;
            std::memset(row + right, black, static_cast<std::size_t>(width - right));
        }
    }
}

// Where `area` starts in each plane of the surface.
void targetPlanes(surface::Surface& surface, const Rect& area, std::uint8_t* planes[3]) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        planes[plane] = surface.writablePlane(plane) +
                        static_cast<std::ptrdiff_t>(area.y >> shift) * surface::Surface::planeStride(plane) +
                        (area.x >> shift);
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
    if (target.writablePixels() == nullptr) {
        return AVERROR(EINVAL);
    }
    const auto framing = frameFor(frame.width, frame.height, frame.sample_aspect_ratio.num,
                                  frame.sample_aspect_ratio.den, mode_, surface::kWidth, surface::kHeight);
    // Surfaces come back from other pictures, maybe framed otherwise: the bars are painted anew.
    if (framing.hasBars(surface::kWidth, surface::kHeight)) {
        paintBars(target, framing.target);
    }
    const int status = scaling_ != Scaling::swscaleOnly && isEightBit420(frame) ? libyuvInto(frame, framing, target)
                                                                                : swscaleInto(frame, framing, target);
    if (status != 0) {
        return status;
    }
    if (const auto conversion = YuvColourConversion::to601Limited(coloursOf(frame))) {
        std::uint8_t* planes[3];
        targetPlanes(target, framing.target, planes);
        conversion->apply(planes[0], surface::kBytesPerRow, planes[1], planes[2], surface::kChromaBytesPerRow,
                          framing.target.width, framing.target.height);
    }
    return 0;
}

int PictureConverter::libyuvInto(const AVFrame& f, const Framing& framing, surface::Surface& target) {
    const auto& from = framing.source;
    const auto& to = framing.target;
    const std::uint8_t* source[4];
    cropPlanes(f, from, source);
    std::uint8_t* into[3];
    targetPlanes(target, to, into);
    constexpr int kLumaStride = surface::kBytesPerRow;
    constexpr int kChromaStride = surface::kChromaBytesPerRow;
    // 1080p, the common case, shrinks by exactly two thirds: the same bilinear result as libyuv's,
    // without its general column filter. Other sizes go to libyuv, which itself takes the cheaper
    // bilinear filter where a picture shrinks by less than half (1440 x 1080); the box filter
    // averages larger footprints without aliasing. A picture of the frame's size is copied.
    const int chromaWidth = (from.width + 1) / 2;
    const int chromaHeight = (from.height + 1) / 2;
    if (from.width == to.width && from.height == to.height) {
        return libyuv::I420Copy(source[0], f.linesize[0], source[1], f.linesize[1], source[2], f.linesize[2], into[0],
                                kLumaStride, into[1], kChromaStride, into[2], kChromaStride, to.width,
                                to.height) == 0
                   ? 0
                   : AVERROR_EXTERNAL;
    }
    if (TwoThirdsScaler::fits(from.width, from.height, to.width, to.height) &&
        TwoThirdsScaler::fits(chromaWidth, chromaHeight, (to.width + 1) / 2, (to.height + 1) / 2)) {
        twoThirds_.scalePlane(source[0], f.linesize[0], from.width, from.height, into[0], kLumaStride);
        twoThirds_.scalePlane(source[1], f.linesize[1], chromaWidth, chromaHeight, into[1], kChromaStride);
        twoThirds_.scalePlane(source[2], f.linesize[2], chromaWidth, chromaHeight, into[2], kChromaStride);
        return 0;
    }
    return libyuv::I420Scale(source[0], f.linesize[0], source[1], f.linesize[1], source[2], f.linesize[2], from.width,
                             from.height, into[0], kLumaStride, into[1], kChromaStride, into[2], kChromaStride,
                             to.width, to.height, libyuv::kFilterBox) == 0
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
                                     to.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler_) {
            return AVERROR(EINVAL);
        }
        // The layout only: the colours stay as the stream has them (the range too, which swscale
        // would otherwise change for the "J" formats) and are made the camera's afterwards, by
        // the same conversion as libyuv's pictures. Fails harmlessly for sources that are not
        // YUV; the defaults then stand.
        const int range = coloursOf(frame).fullRange ? 1 : 0;
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(scaler_.get(), coefficients, range, coefficients, range, 0, 1 << 16, 1 << 16);
        scalerKey_ = key;
    }
    const std::uint8_t* source[4];
    cropPlanes(frame, from, source);
    std::uint8_t* into[3];
    targetPlanes(target, to, into);
    std::uint8_t* planes[4] = {into[0], into[1], into[2], nullptr};
    const int strides[4] = {surface::kBytesPerRow, surface::kChromaBytesPerRow, surface::kChromaBytesPerRow, 0};
    const int rows = sws_scale(scaler_.get(), source, frame.linesize, 0, from.height, planes, strides);
    return rows == to.height ? 0 : AVERROR_EXTERNAL;
}

} // namespace orvane::video
