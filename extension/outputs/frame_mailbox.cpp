#include "extension/outputs/frame_mailbox.h"

#include <cstring>

namespace orvane::outputs {

FrameMailbox::FrameMailbox(std::size_t rowBytes, std::size_t rows)
    : rowBytes_(rowBytes),
      rows_(rows),
      producer_(rowBytes * rows),
      pending_(rowBytes * rows),
      consumer_(rowBytes * rows) {}

void FrameMailbox::put(const std::uint8_t* data, std::size_t stride) {
  std::lock_guard producerLock(producerMutex_);
  if (stride == rowBytes_) {
    std::memcpy(producer_.data(), data, rowBytes_ * rows_);
  } else {
    for (std::size_t row = 0; row < rows_; ++row) {
      std::memcpy(producer_.data() + row * rowBytes_, data + row * stride, rowBytes_);
    }
  }
  std::lock_guard lock(mutex_);
  if (fresh_) ++dropped_;
  pending_.swap(producer_);
  fresh_ = true;
}

bool FrameMailbox::takeNewest() {
  std::lock_guard lock(mutex_);
  if (!fresh_) return false;
  consumer_.swap(pending_);
  fresh_ = false;
  hasCurrent_ = true;
  return true;
}

std::uint64_t FrameMailbox::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FrameMailbox::reset() {
  std::lock_guard lock(mutex_);
  fresh_ = false;
  hasCurrent_ = false;
}

}  // namespace orvane::outputs
