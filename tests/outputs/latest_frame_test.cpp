#include "extension/outputs/latest_frame.h"
#include "extension/outputs/picture_mappings.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/io/unique_fd.h"

namespace orvane::outputs {
namespace {

TEST(LatestFrame, HandsOverOnlyTheNewestPictureAndReleasesTheRest) {
    LatestFrame slot;
    EXPECT_EQ(slot.takeNewest(), nullptr);

    constexpr std::size_t kStride = kLumaRowBytes + 64;
    std::vector<std::uint8_t> padded(kStride * kFrameHeight * 3 / 2, 9);
    auto first = copyFrame(padded.data(), kStride);
    std::weak_ptr<const Frame> firstSeen = first;
    auto second = std::make_shared<const Frame>(Frame{padded.data(), kStride, nullptr, {}});
    slot.put(std::move(first));
    slot.put(second);
    EXPECT_EQ(slot.dropped(), 1u);
    EXPECT_TRUE(firstSeen.expired()) << "a replaced picture is let go at once";
    EXPECT_EQ(slot.takeNewest(), second) << "the very picture that was put: no copy";
    EXPECT_EQ(slot.takeNewest(), nullptr) << "nothing new";
}

// Each plane's rows padded (4 bytes a luma row, 2 a chroma row): the copy is packed, planes in
// place, without a byte of the padding.
TEST(LatestFrame, CopyFrameLeavesTheRowPaddingBehind) {
    constexpr std::size_t kStride = kLumaRowBytes + 4;
    std::vector<std::uint8_t> padded(kStride * kFrameHeight * 3 / 2, 0xEE);
    const Frame source{padded.data(), kStride, nullptr, {}};
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight); ++row) {
        std::fill_n(padded.begin() + static_cast<std::ptrdiff_t>(row * kStride), kLumaRowBytes, 50);
    }
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight / 2); ++row) {
        std::fill_n(const_cast<std::uint8_t*>(source.cb()) + row * source.chromaStride(), kLumaRowBytes / 2, 60);
        std::fill_n(const_cast<std::uint8_t*>(source.cr()) + row * source.chromaStride(), kLumaRowBytes / 2, 70);
    }
    const auto frame = copyFrame(padded.data(), kStride);
    ASSERT_EQ(frame->stride, kLumaRowBytes);
    const std::size_t luma = kLumaRowBytes * kFrameHeight;
    EXPECT_EQ(std::count(frame->i420, frame->i420 + luma, 50), static_cast<std::ptrdiff_t>(luma));
    EXPECT_EQ(std::count(frame->cb(), frame->cb() + luma / 4, 60), static_cast<std::ptrdiff_t>(luma / 4));
    EXPECT_EQ(std::count(frame->cr(), frame->cr() + luma / 4, 70), static_cast<std::ptrdiff_t>(luma / 4));
}

// A producer and a consumer at full speed: the consumer always reads a whole picture that stays
// as it was put while it holds it, and the last picture always arrives.
TEST(LatestFrame, PicturesStayWholeWhileTheConsumerHoldsThem) {
    LatestFrame slot;
    constexpr int kPictures = 2000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int n = 1; n <= kPictures; ++n) {
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(4096, static_cast<std::uint8_t>(n % 251 + 1));
            slot.put(std::make_shared<const Frame>(Frame{bytes->data(), 256, bytes, {}}));
        }
        done = true;
    });
    int taken = 0;
    int torn = 0;
    int last = 0;
    for (;;) {
        const bool finished = done;
        if (auto frame = slot.takeNewest()) {
            ++taken;
            last = frame->i420[0];
            if (std::count(frame->i420, frame->i420 + 4096, frame->i420[0]) != 4096)
                ++torn;
        } else if (finished) {
            break;
        }
    }
    producer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(last, kPictures % 251 + 1);
}

io::UniqueFd sealedMemory(std::uint8_t fill) {
    io::UniqueFd fd(::memfd_create("test-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    std::vector<std::uint8_t> bytes(kBgraFrameBytes, fill);
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// The same memory arriving again, through any descriptor, is read through the mapping made the
// first time; other memory gets its own; memory that stops arriving is let go.
TEST(PictureMappings, MapsEachMemoryObjectOnceWhileItKeepsComing) {
    PictureMappings mappings;
    auto a = sealedMemory(0xA0);
    auto b = sealedMemory(0xB0);
    const auto first = mappings.map(a.get(), kBgraFrameBytes);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get()[kBgraFrameBytes - 1], 0xA0);
    io::UniqueFd again(::dup(a.get())); // a picture arrives with a new descriptor each time
    EXPECT_EQ(mappings.map(again.get(), kBgraFrameBytes), first);
    const auto other = mappings.map(b.get(), kBgraFrameBytes);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other.get()[0], 0xB0);
    EXPECT_EQ(mappings.mappingsMade(), 2u);

    for (std::uint64_t n = 0; n <= PictureMappings::kForgetAfter; ++n)
        mappings.map(b.get(), kBgraFrameBytes);
    EXPECT_EQ(mappings.size(), 1u) << "the surface that stopped coming is unmapped";
    EXPECT_EQ(first.get()[0], 0xA0) << "a frame still holding it keeps reading valid memory";
    EXPECT_NE(mappings.map(a.get(), kBgraFrameBytes), nullptr);
    EXPECT_EQ(mappings.mappingsMade(), 3u);

    mappings.clear();
    EXPECT_EQ(mappings.size(), 0u);
    EXPECT_EQ(mappings.map(-1, kBgraFrameBytes), nullptr);
}

} // namespace
} // namespace orvane::outputs
