// A picture's index drawn into the picture itself, so that a camera app reading the camera can
// tell which picture of a sender it got, whatever encoder, scaler and link lie in between: a row
// of black and white blocks on a flat grey band, a white and a black block the reader calibrates
// on, the index bits (most significant first) and an even-parity bit.
#pragma once

#include <cstdint>
#include <optional>

namespace orvane::bench {

// Where the row sits in the picture it is drawn into, in that picture's pixels.
struct IndexLayout {
    int width = 0; // the picture drawn into
    int height = 0;
    int block = 0; // a block's side
    int bits = 0;  // index bits; the parity bit follows them
    int top = 0;   // the blocks' top row
    int margin = 0; // flat grey left of the first block and above and below the blocks

    [[nodiscard]] int blocks() const { return bits + 3; }
    [[nodiscard]] int largestIndex() const { return (1 << bits) - 1; }
};

// The latency bench's row: 16 bits in 96-pixel blocks across a 1080p picture.
IndexLayout latencyBenchLayout();

// A row for a camera-like picture of any 16:9 size that a browser encodes at a low bit rate:
// 10 bits in blocks of a fifteenth of the width (64 pixels at 960 wide), whole macroblocks,
// with half a block of grey around, across the middle of the picture.
IndexLayout webcamLayout(int width, int height);

// Draws the band and the row of `index` into an I420 picture of the layout's size: the band is
// grey in luma and neutral in chroma, so that neither colour nor texture bleeds into the blocks.
void drawIndex(const IndexLayout& layout, int index, std::uint8_t* luma, int lumaStride, std::uint8_t* u,
               std::uint8_t* v, int chromaStride);

// The index in the luma of the layout's picture scaled to width x height, or none (a black,
// grey or damaged picture, a failed parity).
std::optional<int> readIndex(const IndexLayout& layout, const std::uint8_t* luma, int stride, int width, int height);

} // namespace orvane::bench
