#pragma once
// A decoded picture in shared memory: 1280 x 720 I420 (BT.601, limited range; see
// camdev::kPixelFormatI420) in a sealed memfd, mapped once for the life of the object. YUV all
// the way: camera apps take it as it is, and it is 1.35 MB where BGRA would be 3.7 MB. The fd
// can be handed to another process (SCM_RIGHTS), which maps the same pages.
//
// Reuse is the dangerous part: a surface may only be written again once nobody can still read the
// previous picture. Inside this process that is "no SurfaceRef left"; for a reader in another
// process the sender marks the surface in flight (beginExternalUse) until the peer says it is done
// (endExternalUse). SurfacePool honours both.

#include "platform/camdev/camera_device.h"
#include "platform/io/unique_fd.h"
#include "platform/surface/surface_ref.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::surface {

inline constexpr int kWidth = camdev::camera::kWidth;
inline constexpr int kHeight = camdev::camera::kHeight;
// The luma plane's rows; each chroma plane has rows of half of it, half as many.
inline constexpr int kBytesPerRow = kWidth;
inline constexpr int kChromaBytesPerRow = kWidth / 2;
inline constexpr std::size_t kLumaBytes = static_cast<std::size_t>(kBytesPerRow) * kHeight;
inline constexpr std::size_t kChromaBytes = static_cast<std::size_t>(kChromaBytesPerRow) * (kHeight / 2);
inline constexpr std::size_t kByteSize = kLumaBytes + 2 * kChromaBytes;
inline constexpr std::uint32_t kPixelFormat = camdev::kPixelFormatI420;

class Surface {
public:
    // A new black surface, or nullptr when the kernel refuses.
    static std::unique_ptr<Surface> create();

    // Maps a surface that another process sent, read-only. Takes ownership of `fd` (closed on
    // failure too). Refused unless the memfd is sealed against shrinking and large enough, so a
    // peer can never make our reads fault by truncating it later.
    static std::unique_ptr<Surface> adopt(int fd);
    // Maps, for writing, a surface that another process lends us to draw into. The same checks as
    // adopt(), and the memory must be exactly one surface long.
    static std::unique_ptr<Surface> adoptWritable(int fd);

    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    [[nodiscard]] int width() const { return kWidth; }
    [[nodiscard]] int height() const { return kHeight; }
    [[nodiscard]] int bytesPerRow() const { return kBytesPerRow; }
    [[nodiscard]] std::size_t byteSize() const { return kByteSize; }
    [[nodiscard]] std::uint32_t pixelFormat() const { return kPixelFormat; }

    // Unique within the process for its lifetime; lets a peer cache its mapping per surface.
    [[nodiscard]] std::uint64_t id() const { return id_; }
    // The memfd; stays owned by the surface (send a dup or use SCM_RIGHTS, which duplicates).
    [[nodiscard]] int fd() const { return fd_.get(); }

    [[nodiscard]] const std::uint8_t* pixels() const { return pixels_; }
    // Null for adopted (read-only) surfaces.
    [[nodiscard]] std::uint8_t* writablePixels() { return writable_ ? pixels_ : nullptr; }
    // The planes: 0 luma, 1 Cb, 2 Cr.
    [[nodiscard]] const std::uint8_t* plane(int index) const { return pixels_ + planeOffset(index); }
    [[nodiscard]] std::uint8_t* writablePlane(int index) {
        return writable_ ? pixels_ + planeOffset(index) : nullptr;
    }
    [[nodiscard]] static int planeStride(int index) { return index == 0 ? kBytesPerRow : kChromaBytesPerRow; }

    // Another process may be reading the current picture. Thread-safe; counts nest.
    void beginExternalUse() const { external_.fetch_add(1, std::memory_order_acq_rel); }
    void endExternalUse() const;
    [[nodiscard]] int externalUses() const { return external_.load(std::memory_order_acquire); }

private:
    Surface(io::UniqueFd fd, std::uint8_t* pixels, bool writable);
    [[nodiscard]] static std::size_t planeOffset(int index) {
        return index == 0 ? 0 : kLumaBytes + (index == 2 ? kChromaBytes : 0);
    }

    io::UniqueFd fd_;
    std::uint8_t* pixels_;
    bool writable_;
    std::uint64_t id_;
    mutable std::atomic<int> external_{0};
};

// Hands out surfaces to write into. Creates them on demand up to `maxSurfaces`, then only reuses
// one that no holder can still read; when none is free it returns nullptr and the caller drops
// its picture rather than overwrite one that is being shown. Thread-safe: references are often
// released on another thread than the one that acquires.
class SurfacePool {
public:
    explicit SurfacePool(std::size_t maxSurfaces = 8);
    ~SurfacePool();
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    // A surface for writing; pass it on as a SurfaceRef once written. nullptr when exhausted.
    [[nodiscard]] std::shared_ptr<Surface> acquire();

    // Creates surfaces now, up to `count` in all (never more than maxSurfaces()), so that a
    // stream's first pictures find them made and their pages in memory. Returns how many the
    // pool holds; fewer when the kernel refuses, and acquire() then tries again on demand.
    std::size_t prepare(std::size_t count);

    [[nodiscard]] std::size_t created() const;
    [[nodiscard]] std::size_t maxSurfaces() const { return max_; }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<Surface>> idle;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::size_t max_;
    std::size_t created_ = 0; // guarded by state_->mutex
};

// Surfaces another process lent us to write into (the camera process's own picture memory, which
// it hands to its apps without a copy), each under the lender's key. Handed out like the pool's:
// only one that nobody here holds and that the lender has no picture of ours in
// (externalUses() == 0). A surface withdrawn or lent again under its key while someone holds it is
// freed when they let go. Thread-safe, like SurfacePool.
class LentSurfaces {
public:
    LentSurfaces() = default;
    LentSurfaces(const LentSurfaces&) = delete;
    LentSurfaces& operator=(const LentSurfaces&) = delete;

    void lend(std::uint64_t key, std::unique_ptr<Surface> surface);
    void withdraw(std::uint64_t key);
    // A free lent surface, or nullptr.
    [[nodiscard]] std::shared_ptr<Surface> acquire();
    // Lent and not withdrawn, held or not.
    [[nodiscard]] std::size_t size() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::uint64_t nextLoan = 1;
        // The current loan under each key; a surface coming back from a holder under an older
        // loan is freed.
        std::map<std::uint64_t, std::uint64_t> loans;
        std::map<std::uint64_t, std::unique_ptr<Surface>> idle;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace orvane::surface
