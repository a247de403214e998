#pragma once
// Pictures in shared memory. A picture is a sealed memfd (it can no longer shrink or grow, so a
// mapping in another process never meets a truncated file) plus its geometry; it crosses between
// processes as its file descriptor, never as a copy of its pixels.

#include "platform/io/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::camdev {

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241; // 'BGRA'
// Planar 4:2:0 in one block: the luma plane, then the Cb and Cr planes of half the width and
// height, each row of those `stride / 2` bytes. BT.601 colours in limited range, what camera apps
// take a webcam's YUV for.
inline constexpr std::uint32_t kPixelFormatI420 = 0x49343230; // 'I420'

struct PictureGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0; // bytes per row (of the luma plane for I420), padding included
    std::uint32_t pixelFormat = kPixelFormatI420;

    [[nodiscard]] std::uint64_t byteSize() const {
        const std::uint64_t rows = std::uint64_t(stride) * height;
        return pixelFormat == kPixelFormatI420 ? rows + rows / 2 : rows;
    }
    // I420 or 32-bit BGRA, 1..8192 pixels each way (even for I420), rows wide enough for their
    // pixels.
    [[nodiscard]] bool plausible() const;
    friend bool operator==(const PictureGeometry&, const PictureGeometry&) = default;
};

// What a sample buffer wraps: a shared-memory picture that can be handed to another process.
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    [[nodiscard]] virtual int fd() const = 0;
    [[nodiscard]] virtual const PictureGeometry& geometry() const = 0;
};

class Picture final : public PixelBuffer {
public:
    // A new writable picture, its memory sealed against resizing. nullptr when memory is short.
    static std::shared_ptr<Picture> create(const PictureGeometry& geometry);

    // A picture received from another process, read-only. Refuses (nullptr, reason in `why`) a
    // geometry that is not plausible and a descriptor that is not a memfd sealed against
    // shrinking and long enough for the geometry. It is mapped on the first data(): most
    // receivers pass the descriptor on or read through a mapping of their own, and a mapping
    // per picture they never read would cost two system calls and an address-space change each.
    static std::shared_ptr<Picture> adopt(io::UniqueFd fd, const PictureGeometry& geometry, std::string* why = nullptr);

    ~Picture() override;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    [[nodiscard]] int fd() const override { return fd_.get(); }
    [[nodiscard]] const PictureGeometry& geometry() const override { return geometry_; }
    // Null only when an adopted picture cannot be mapped (address space exhausted).
    [[nodiscard]] const std::uint8_t* data() const;
    // Null for an adopted (read-only) picture.
    [[nodiscard]] std::uint8_t* mutableData() { return writable_ ? data_ : nullptr; }
    [[nodiscard]] std::size_t dataSize() const { return size_; }

private:
    Picture(io::UniqueFd fd, const PictureGeometry& geometry, std::uint8_t* data, std::size_t size, bool writable);

    io::UniqueFd fd_;
    PictureGeometry geometry_;
    // Set once: at creation for a writable picture, on the first data() for an adopted one.
    mutable std::once_flag mapped_;
    mutable std::uint8_t* data_;
    std::size_t size_;
    bool writable_;
};

} // namespace orvane::camdev
