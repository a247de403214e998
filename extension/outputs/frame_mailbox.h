#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane::outputs {

// Latest-picture hand-over between one producer and one consumer thread, triple buffered so
// neither side holds the lock while copying pixels: a new picture replaces one the consumer has
// not taken yet (counted as dropped), so latency never builds up behind a slow consumer.
class FrameMailbox {
 public:
  FrameMailbox(std::size_t rowBytes, std::size_t rows);

  // Producer: copies `rows` rows of `rowBytes` bytes, `stride` bytes apart.
  void put(const std::uint8_t* data, std::size_t stride);

  // Consumer: moves the newest picture into current() if one arrived since the last take.
  bool takeNewest();
  // The picture taken last (tightly packed), or nullptr before the first take.
  const std::uint8_t* current() const { return hasCurrent_ ? consumer_.data() : nullptr; }

  std::uint64_t dropped() const;
  void reset();

  std::size_t frameBytes() const { return rowBytes_ * rows_; }

 private:
  const std::size_t rowBytes_;
  const std::size_t rows_;

  std::mutex producerMutex_;  // keeps put() callers from sharing `producer_`
  std::vector<std::uint8_t> producer_;

  mutable std::mutex mutex_;  // guards `pending_`, `fresh_`, `dropped_`
  std::vector<std::uint8_t> pending_;
  bool fresh_ = false;
  std::uint64_t dropped_ = 0;

  std::vector<std::uint8_t> consumer_;  // consumer thread only
  bool hasCurrent_ = false;
};

}  // namespace orvane::outputs
