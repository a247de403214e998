#pragma once
// The one write loop of the tree: all of the bytes or a reason why not.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::io {

// Writes every byte of `data` to `fd`, going on after partial writes and interrupted calls, and
// waiting (in slices of `pollMillis`) while a non-blocking descriptor is full. Returns 0, or the
// errno of the failed write, EPIPE when the reader went away during a wait, or ECANCELED once
// `cancel` (when given) turns true.
int writeAll(int fd, std::span<const std::uint8_t> data, const std::atomic<bool>* cancel = nullptr,
             int pollMillis = 100);
int writeAll(int fd, std::string_view text, const std::atomic<bool>* cancel = nullptr, int pollMillis = 100);

} // namespace orvane::io
