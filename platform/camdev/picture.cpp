#include "platform/camdev/picture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace orvane::camdev {

namespace {
constexpr unsigned kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
}

bool PictureGeometry::plausible() const {
    if (width < 1 || width > 8192 || height < 1 || height > 8192) {
        return false;
    }
    if (pixelFormat == kPixelFormatI420) {
        return width % 2 == 0 && height % 2 == 0 && stride % 2 == 0 && stride >= width && stride <= 8192 * 2;
    }
    return pixelFormat == kPixelFormatBGRA && std::uint64_t(stride) >= std::uint64_t(width) * 4 &&
           stride <= 8192 * 4 * 2;
}

Picture::Picture(io::UniqueFd fd, const PictureGeometry& geometry, std::uint8_t* data, std::size_t size, bool writable)
    : fd_(std::move(fd)),
      geometry_(geometry),
      data_(data),
      size_(size),
      writable_(writable) {
    if (data_) {
        std::call_once(mapped_, [] {});
    }
}

Picture::~Picture() {
    if (data_) {
        ::munmap(data_, size_);
    }
}

const std::uint8_t* Picture::data() const {
    std::call_once(mapped_, [this] {
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
        data_ = data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
    });
    return data_;
}

std::shared_ptr<Picture> Picture::create(const PictureGeometry& geometry) {
    if (!geometry.plausible()) {
        return nullptr;
    }
    io::UniqueFd fd(::memfd_create("orvane-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const auto size = static_cast<std::size_t>(geometry.byteSize());
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, kSizeSeals) != 0) {
        return nullptr;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        return nullptr;
    }
    return std::shared_ptr<Picture>(new Picture(std::move(fd), geometry, static_cast<std::uint8_t*>(data), size, true));
}

std::shared_ptr<Picture> Picture::adopt(io::UniqueFd fd, const PictureGeometry& geometry, std::string* why) {
    auto refuse = [why](const char* reason) -> std::shared_ptr<Picture> {
        if (why) {
            *why = reason;
        }
        return nullptr;
    };
    if (!fd) {
        return refuse("no descriptor");
    }
    if (!geometry.plausible()) {
        return refuse("implausible geometry");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return refuse("not a regular file");
    }
    // Without the shrink seal the sender could truncate the file under our mapping, and reading
    // the lost pages would kill this process.
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        return refuse("not a memfd sealed against shrinking");
    }
    const auto size = geometry.byteSize();
    if (info.st_size < 0 || std::uint64_t(info.st_size) < size) {
        return refuse("shorter than its geometry");
    }
    return std::shared_ptr<Picture>(
        new Picture(std::move(fd), geometry, nullptr, static_cast<std::size_t>(size), false));
}

} // namespace orvane::camdev
