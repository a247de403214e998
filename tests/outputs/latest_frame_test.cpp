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

    std::vector<std::uint8_t> padded(kBgraFrameBytes + 64 * kFrameHeight, 9);
    auto first = copyFrame(padded.data(), kBgraRowBytes + 64);
    std::weak_ptr<const Frame> firstSeen = first;
    auto second = std::make_shared<const Frame>(Frame{padded.data(), kBgraRowBytes + 64, nullptr, {}});
    slot.put(std::move(first));
    slot.put(second);
    EXPECT_EQ(slot.dropped(), 1u);
    EXPECT_TRUE(firstSeen.expired()) << "a replaced picture is let go at once";
    EXPECT_EQ(slot.takeNewest(), second) << "the very picture that was put: no copy";
    EXPECT_EQ(slot.takeNewest(), nullptr) << "nothing new";
}

TEST(LatestFrame, CopyFrameLeavesTheRowPaddingBehind) {
    std::vector<std::uint8_t> padded((kBgraRowBytes + 4) * kFrameHeight, 7);
    for (std::size_t row = 0; row < static_cast<std::size_t>(kFrameHeight); ++row) {
        std::fill_n(padded.begin() + static_cast<std::ptrdiff_t>(row * (kBgraRowBytes + 4) + kBgraRowBytes), 4, 0xEE);
    }
    const auto frame = copyFrame(padded.data(), kBgraRowBytes + 4);
    ASSERT_EQ(frame->stride, kBgraRowBytes);
    EXPECT_EQ(std::count(frame->bgra, frame->bgra + kBgraFrameBytes, 0xEE), 0);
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
            last = frame->bgra[0];
            if (std::count(frame->bgra, frame->bgra + 4096, frame->bgra[0]) != 4096)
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
