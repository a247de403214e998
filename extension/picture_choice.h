#pragma once
// What a reader of the camera gets when the pump ticks, whoever carries it there (a client of the
// source stream, the PipeWire node, the V4L2 writer): the sender's newest picture while it is
// younger than kPictureAgeLimit, else black, and black when none ever came.
//
// This is the only place that decides it. The outputs show the last picture the pump gave them
// and know no age: measured once, from the picture's arrival in this process, every reader sees
// the sender's picture turn black on the same tick, however its output is paced.
//
// Every picture handed out carries a serial of its own (black's never changes), which the outputs
// use to tell a repeat from a new picture without looking at the pixels.

#include "platform/camdev/picture.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvane::extension {

// A picture this old is no longer the sender's view: a reader sees black instead.
inline constexpr std::chrono::nanoseconds kPictureAgeLimit = std::chrono::seconds(1);

class PictureChoice {
public:
    using Nanoseconds = std::int64_t; // host time
    struct Pick {
        std::shared_ptr<const camdev::PixelBuffer> picture; // null only without a black picture
        std::uint64_t serial = 0;
    };

    explicit PictureChoice(std::shared_ptr<const camdev::PixelBuffer> black = nullptr);

    // The sender's picture `picture` arrived at `at`; it replaces the one before.
    void arrived(std::shared_ptr<const camdev::PixelBuffer> picture, Nanoseconds at);
    // What a reader gets at `now`.
    [[nodiscard]] Pick at(Nanoseconds now) const;
    // What the outputs hold while the pump does not run for them. The newest picture would age
    // there with no tick to notice, and a reader may come before the pump starts again (the V4L2
    // writer feeds one it does not count yet): black never shows it an old picture.
    [[nodiscard]] Pick idle() const { return black_; }

    [[nodiscard]] const std::shared_ptr<const camdev::PixelBuffer>& black() const { return black_.picture; }
    [[nodiscard]] const std::shared_ptr<const camdev::PixelBuffer>& latest() const { return latest_.picture; }
    [[nodiscard]] Nanoseconds latestAt() const { return latestAt_; }

private:
    std::uint64_t lastSerial_ = 0; // first: black takes its serial as it is made
    Pick black_;
    Pick latest_;
    Nanoseconds latestAt_ = 0;
};

} // namespace orvane::extension
