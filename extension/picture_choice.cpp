#include "extension/picture_choice.h"

#include <utility>

namespace orvane::extension {

PictureChoice::PictureChoice(std::shared_ptr<const camdev::PixelBuffer> black)
    : black_{std::move(black), ++lastSerial_} {}

void PictureChoice::arrived(std::shared_ptr<const camdev::PixelBuffer> picture, Nanoseconds at) {
    // A new serial even for memory the host used before: it wrote a new picture into it.
    latest_ = {std::move(picture), ++lastSerial_};
    latestAt_ = at;
}

PictureChoice::Pick PictureChoice::at(Nanoseconds now) const {
    if (latest_.picture && now - latestAt_ < kPictureAgeLimit.count()) {
        return latest_;
    }
    return black_;
}

} // namespace orvane::extension
