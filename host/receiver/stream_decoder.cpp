#include "host/receiver/stream_decoder.h"

#include "platform/video/ffmpeg_decoder.h"
#include "platform/video/stream_limits.h"

#include <malloc.h>

#include <utility>

namespace orvane {

StreamDecoder::StreamDecoder(video::DecoderFactory factory, std::function<void(std::string)> log)
    : factory_(std::move(factory)),
      log_(std::move(log)) {}

StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::parameterSets(const std::vector<std::vector<std::uint8_t>>& sets) {
    auto description = video::makeFormatDescription(sets);
    if (!description || (format_ && *format_ == *description)) {
        return;
    }
    format_ = std::move(description);
    // The old decoder goes first: its surfaces and codec state are not needed once the format
    // changed, and a failed creation must leave no decoder behind.
    if (decoder_) {
        decoder_.reset();
        ::malloc_trim(0);
    }
    auto created = factory_(*format_);
    if (created.status == 0) {
        decoder_ = std::move(created.decoder);
        decoder_->setFramingMode(framing_);
    }
    log_("復号の準備 " + std::to_string(format_->width()) + "x" + std::to_string(format_->height()) +
         " status=" + std::to_string(created.status));
}

void StreamDecoder::drop() {
    format_.reset();
    if (!decoder_) {
        return;
    }
    decoder_.reset();
    // glibc keeps freed memory for the process's next allocations; a stream's decoder can have
    // taken hundreds of megabytes that nothing here will ask for again soon.
    ::malloc_trim(0);
}

void StreamDecoder::setFramingMode(video::FramingMode mode) {
    framing_ = mode;
    if (decoder_) {
        decoder_->setFramingMode(mode);
    }
}

surface::SurfaceRef StreamDecoder::decode(std::span<const std::uint8_t> unit,
                                          const video::Decoder::TargetSource& preferred) {
    if (!decoder_ || unit.empty()) {
        return nullptr;
    }
    auto result = decoder_->decode(unit, preferred);
    if (result.noFreeSurface) {
        // Consumers still hold every surface (a stalled window, a slow camera client): this
        // picture is lost, the stream goes on; counted, never logged as a decode failure.
        ++picturesWithoutSurface_;
        return nullptr;
    }
    if (result.status == 0) {
        // Without a picture the decoder took the access unit and has nothing to show for it yet
        // (FFmpeg's "send more input"; an access unit of parameter sets alone): nothing is
        // wrong, and logging it would spend the run's one failure line on it.
        return result.picture;
    }
    failed(result.status);
    return nullptr;
}

void StreamDecoder::failed(int status) {
    if (status == video::FfmpegDecoder::kStatusTooManyNalUnits) {
        if (auto line = refusedPictures_.admit("nal units", "映像を捨てました：NALユニットが多すぎます（上限 " +
                                                                std::to_string(video::kMaxNalUnitsPerAccessUnit) +
                                                                " 個）")) {
            log_(*line);
        }
        return;
    }
    if (decodeErrorLogged_) {
        return;
    }
    decodeErrorLogged_ = true;
    log_("復号に失敗 status=" + std::to_string(status));
}

} // namespace orvane
