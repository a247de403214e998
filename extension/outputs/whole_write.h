#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane::outputs {

// Writes all `size` bytes to `fd`, continuing where a partial write stopped and waiting (in
// slices of `pollMillis`) while a non-blocking fd is full. Returns 0, ECANCELED once `cancel`
// turns true, or the errno of the failed write.
int writeWhole(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& cancel,
               int pollMillis = 100);

}  // namespace orvane::outputs
