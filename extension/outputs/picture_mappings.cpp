#include "extension/outputs/picture_mappings.h"

#include <sys/mman.h>
#include <sys/stat.h>

namespace orvane::outputs {

namespace {
MemoryIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
} // namespace

MemoryIdentity identifyMemory(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return {};
    return identityOf(info);
}

std::shared_ptr<const std::uint8_t> PictureMappings::map(int fd, std::size_t size, MemoryIdentity* identity) {
    ++lookups_;
    std::erase_if(entries_, [this](const auto& entry) { return lookups_ - entry.second.lastUse > kForgetAfter; });
    struct stat info {};
    if (fd < 0 || size == 0 || ::fstat(fd, &info) != 0)
        return nullptr;
    if (identity)
        *identity = identityOf(info);
    Entry& entry = entries_[{info.st_dev, info.st_ino}];
    entry.lastUse = lookups_;
    if (entry.pixels && entry.size >= size)
        return entry.pixels;
    // Pages come in as an output first reads them (a fault for every sixteen, once per surface).
    // Most pictures are never read here: they were written into a buffer the PipeWire output
    // lent, and go to its consumer as they are; populating them would only add their pages to
    // this process's memory.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        entries_.erase({info.st_dev, info.st_ino});
        return nullptr;
    }
    ++made_;
    entry.pixels =
        std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(data), [size](const std::uint8_t* p) {
            ::munmap(const_cast<std::uint8_t*>(p), size);
        });
    entry.size = size;
    return entry.pixels;
}

} // namespace orvane::outputs
