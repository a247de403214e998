#include "extension/outputs/frame_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::outputs {
namespace {

TEST(FrameMailbox, HandsOverOnlyTheNewestPictureAndCountsTheRest) {
  FrameMailbox box(8, 2);
  EXPECT_FALSE(box.takeNewest());
  EXPECT_EQ(box.current(), nullptr);

  // Rows 12 bytes apart: the 4 bytes of padding must not be copied.
  const std::uint8_t first[24] = {1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9};
  const std::uint8_t second[24] = {2, 2, 2, 2, 2, 2, 2, 2, 9, 9, 9, 9, 2, 2, 2, 2, 2, 2, 2, 2, 9, 9, 9, 9};
  box.put(first, 12);
  box.put(second, 12);
  EXPECT_EQ(box.dropped(), 1u);
  ASSERT_TRUE(box.takeNewest());
  EXPECT_EQ(std::vector<std::uint8_t>(box.current(), box.current() + 16), std::vector<std::uint8_t>(16, 2));
  EXPECT_FALSE(box.takeNewest()) << "nothing new";
  EXPECT_NE(box.current(), nullptr) << "the last picture stays readable";
}

// A producer and a consumer at full speed: every picture the consumer sees is one whole picture,
// and they arrive in order.
TEST(FrameMailbox, PicturesAreNeverTornAcrossThreads) {
  constexpr std::size_t kRow = 256;
  constexpr std::size_t kRows = 64;
  FrameMailbox box(kRow, kRows);
  constexpr int kPictures = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<std::uint8_t> picture(kRow * kRows);
    for (int n = 1; n <= kPictures; ++n) {
      std::fill(picture.begin(), picture.end(), static_cast<std::uint8_t>(n % 251 + 1));
      box.put(picture.data(), kRow);
    }
    done = true;
  });
  int taken = 0;
  int torn = 0;
  int last = 0;
  for (;;) {
    const bool finished = done;
    if (box.takeNewest()) {
      const std::uint8_t* p = box.current();
      ++taken;
      last = p[0];
      for (std::size_t i = 1; i < kRow * kRows; ++i) {
        if (p[i] != p[0]) {
          ++torn;
          break;
        }
      }
    } else if (finished) {
      break;
    }
  }
  producer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(taken, 0);
  EXPECT_EQ(last, kPictures % 251 + 1) << "the final picture is always handed over";
}

}  // namespace
}  // namespace orvane::outputs
