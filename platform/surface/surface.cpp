#include "platform/surface/surface.h"

#include "platform/io/unique_fd.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane::surface {

namespace {

std::atomic<std::uint64_t> nextSurfaceId{1};

} // namespace

Surface::Surface(io::UniqueFd fd, std::uint8_t* pixels, bool writable)
    : fd_(std::move(fd)),
      pixels_(pixels),
      writable_(writable),
      id_(nextSurfaceId.fetch_add(1)) {}

Surface::~Surface() {
    ::munmap(pixels_, kByteSize);
}

std::unique_ptr<Surface> Surface::create() {
    io::UniqueFd fd(::memfd_create("orvane-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) {
        return nullptr;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(kByteSize)) != 0) {
        return nullptr;
    }
    // Fixed size for good: a reader in another process may rely on it.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return nullptr;
    }
    // The pages are allocated and mapped here, in one go: otherwise the first picture written
    // into the surface pays for 900 page faults, in the middle of a stream.
    void* map = ::mmap(nullptr, kByteSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    // Black in limited range: zeros would be a dark green.
    auto* pixels = static_cast<std::uint8_t*>(map);
    std::memset(pixels, 16, kLumaBytes);
    std::memset(pixels + kLumaBytes, 128, 2 * kChromaBytes);
    return std::unique_ptr<Surface>(new Surface(std::move(fd), pixels, true));
}

namespace {

// Maps another process's surface memory, refused unless it is a memfd sealed against shrinking
// (a peer could otherwise make our accesses fault by truncating it) and long enough.
std::uint8_t* mapForeign(const io::UniqueFd& fd, bool writable) {
    if (fd.get() < 0) {
        return nullptr;
    }
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(kByteSize) ||
        (writable && info.st_size != static_cast<off_t>(kByteSize))) {
        return nullptr;
    }
    // Memory lent to write into is written from the next picture on: its pages are mapped now.
    void* map = ::mmap(nullptr, kByteSize, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                       writable ? MAP_SHARED | MAP_POPULATE : MAP_SHARED, fd.get(), 0);
    return map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map);
}

} // namespace

std::unique_ptr<Surface> Surface::adopt(int rawFd) {
    io::UniqueFd fd(rawFd);
    auto* pixels = mapForeign(fd, false);
    return pixels ? std::unique_ptr<Surface>(new Surface(std::move(fd), pixels, false)) : nullptr;
}

std::unique_ptr<Surface> Surface::adoptWritable(int rawFd) {
    io::UniqueFd fd(rawFd);
    auto* pixels = mapForeign(fd, true);
    return pixels ? std::unique_ptr<Surface>(new Surface(std::move(fd), pixels, true)) : nullptr;
}

void Surface::endExternalUse() const {
    [[maybe_unused]] const int before = external_.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0 && "endExternalUse without beginExternalUse");
}

SurfacePool::SurfacePool(std::size_t maxSurfaces) : max_(maxSurfaces) {}

std::size_t SurfacePool::prepare(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    while (created_ < std::min(count, max_)) {
        auto surface = Surface::create();
        if (!surface) {
            break;
        }
        state_->idle.push_back(std::move(surface));
        ++created_;
    }
    return created_;
}

SurfacePool::~SurfacePool() = default;

std::shared_ptr<Surface> SurfacePool::acquire() {
    std::unique_ptr<Surface> surface;
    {
        std::lock_guard lock(state_->mutex);
        auto& idle = state_->idle;
        for (auto it = idle.begin(); it != idle.end(); ++it) {
            if ((*it)->externalUses() == 0) {
                surface = std::move(*it);
                idle.erase(it);
                break;
            }
        }
        if (!surface) {
            if (created_ >= max_) {
                return nullptr;
            }
            surface = Surface::create();
            if (!surface) {
                return nullptr;
            }
            ++created_;
        }
    }
    // The last reference brings the surface back; if the pool is gone by then it is freed.
    std::weak_ptr<State> home = state_;
    return std::shared_ptr<Surface>(surface.release(), [home](Surface* returned) {
        std::unique_ptr<Surface> owned(returned);
        if (auto state = home.lock()) {
            std::lock_guard lock(state->mutex);
            state->idle.push_back(std::move(owned));
        }
    });
}

std::size_t SurfacePool::created() const {
    std::lock_guard lock(state_->mutex);
    return created_;
}

} // namespace orvane::surface

namespace orvane::surface {

void LentSurfaces::lend(std::uint64_t key, std::unique_ptr<Surface> surface) {
    if (!surface) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->loans[key] = state_->nextLoan++;
    state_->idle[key] = std::move(surface);
}

void LentSurfaces::withdraw(std::uint64_t key) {
    std::lock_guard lock(state_->mutex);
    state_->loans.erase(key);
    state_->idle.erase(key);
}

std::shared_ptr<Surface> LentSurfaces::acquire() {
    std::unique_ptr<Surface> surface;
    std::uint64_t key = 0;
    std::uint64_t loan = 0;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
            if (it->second->externalUses() == 0) {
                key = it->first;
                loan = state_->loans[key];
                surface = std::move(it->second);
                state_->idle.erase(it);
                break;
            }
        }
    }
    if (!surface) {
        return nullptr;
    }
    std::weak_ptr<State> home = state_;
    return std::shared_ptr<Surface>(surface.release(), [home, key, loan](Surface* returned) {
        std::unique_ptr<Surface> owned(returned);
        if (auto state = home.lock()) {
            std::lock_guard lock(state->mutex);
            if (auto it = state->loans.find(key); it != state->loans.end() && it->second == loan) {
                state->idle[key] = std::move(owned);
            }
        }
    });
}

std::size_t LentSurfaces::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->loans.size();
}

} // namespace orvane::surface
