#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "extension/outputs/frame_output.h"

namespace orvane::outputs {

// Read-only mappings of the shared-memory pictures that the camera's source stream delivers,
// one per memory object. The host draws its pictures from a small pool of surfaces and the pump
// repeats them, so the same few memory objects come back again and again; a fresh mapping each
// time would fault every page in again (about 60 faults a picture). A memory object is known by
// its inode: while we map it, the kernel cannot give its number to another one.
//
// A mapping that has not been asked for during the last kForgetAfter lookups is released (the
// host let go of that surface, or the stream moved on); clear() releases all. Frames that still
// read a released mapping keep it alive through the pointer they hold. One thread only.
class PictureMappings {
public:
    static constexpr std::uint64_t kForgetAfter = 90;

    // The pixels of the picture in `fd`, `size` bytes from its start, or null when the memory
    // cannot be mapped. The caller has checked the memory object (sealed, long enough).
    // `identity`, when given, is set to the memory object's (unknown when fstat fails).
    std::shared_ptr<const std::uint8_t> map(int fd, std::size_t size, MemoryIdentity* identity = nullptr);
    void clear() { entries_.clear(); }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    // Mappings made since construction (a lookup that found one makes none).
    [[nodiscard]] std::uint64_t mappingsMade() const { return made_; }

private:
    struct Entry {
        std::shared_ptr<const std::uint8_t> pixels;
        std::size_t size = 0;
        std::uint64_t lastUse = 0;
    };
    std::map<std::pair<dev_t, ino_t>, Entry> entries_;
    std::uint64_t lookups_ = 0;
    std::uint64_t made_ = 0;
};

} // namespace orvane::outputs
