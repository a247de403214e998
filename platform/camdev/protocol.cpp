#include "platform/camdev/protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::camdev::protocol {

Writer& Writer::u32(std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + 4);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + 8);
    return *this;
}

Writer& Writer::text(const std::string& v) {
    const auto size = std::min(v.size(), kMaxText);
    u32(static_cast<std::uint32_t>(size));
    bytes_.insert(bytes_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(size));
    return *this;
}

Writer& Writer::geometry(const PictureGeometry& g) {
    return u32(g.width).u32(g.height).u32(g.stride).u32(g.pixelFormat);
}

Writer& Writer::value(const Value& v) {
    u32(static_cast<std::uint32_t>(v.kind));
    switch (v.kind) {
    case ValueKind::none:
        break;
    case ValueKind::text:
        text(v.text);
        break;
    case ValueKind::objectList:
    case ValueKind::u32: {
        const auto count = std::min(v.numbers.size(), kMaxListEntries);
        u32(static_cast<std::uint32_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            u32(v.numbers[i]);
        }
        break;
    }
    case ValueKind::blob: {
        const auto size = std::min(v.blob.size(), kMaxText);
        u32(static_cast<std::uint32_t>(size));
        bytes_.insert(bytes_.end(), v.blob.begin(), v.blob.begin() + static_cast<std::ptrdiff_t>(size));
        break;
    }
    }
    return *this;
}

std::uint32_t Reader::u32() {
    if (failed_ || size_ - at_ < 4) {
        failed_ = true;
        return 0;
    }
    std::uint32_t v;
    std::memcpy(&v, data_ + at_, 4);
    at_ += 4;
    return v;
}

std::uint64_t Reader::u64() {
    if (failed_ || size_ - at_ < 8) {
        failed_ = true;
        return 0;
    }
    std::uint64_t v;
    std::memcpy(&v, data_ + at_, 8);
    at_ += 8;
    return v;
}

std::string Reader::text() {
    const auto size = u32();
    if (failed_ || size > kMaxText || size_ - at_ < size) {
        failed_ = true;
        return {};
    }
    std::string v(reinterpret_cast<const char*>(data_ + at_), size);
    at_ += size;
    return v;
}

PictureGeometry Reader::geometry() {
    PictureGeometry g;
    g.width = u32();
    g.height = u32();
    g.stride = u32();
    g.pixelFormat = u32();
    return g;
}

Value Reader::value() {
    Value v;
    const auto kind = u32();
    switch (kind) {
    case static_cast<std::uint32_t>(ValueKind::none):
        break;
    case static_cast<std::uint32_t>(ValueKind::text):
        v.kind = ValueKind::text;
        v.text = text();
        break;
    case static_cast<std::uint32_t>(ValueKind::objectList):
    case static_cast<std::uint32_t>(ValueKind::u32): {
        v.kind = static_cast<ValueKind>(kind);
        const auto count = u32();
        if (count > kMaxListEntries || (kind == static_cast<std::uint32_t>(ValueKind::u32) && count != 1)) {
            failed_ = true;
            break;
        }
        for (std::uint32_t i = 0; i < count && !failed_; ++i) {
            v.numbers.push_back(u32());
        }
        break;
    }
    case static_cast<std::uint32_t>(ValueKind::blob): {
        v.kind = ValueKind::blob;
        const auto size = u32();
        if (size > kMaxText || size_ - at_ < size || failed_) {
            failed_ = true;
            break;
        }
        v.blob.assign(data_ + at_, data_ + at_ + size);
        at_ += size;
        break;
    }
    default:
        failed_ = true;
    }
    return v;
}

SendResult send(int socket, const std::vector<std::uint8_t>& packet, int fd) {
    iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    for (;;) {
        const auto sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return SendResult::sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? SendResult::wouldBlock : SendResult::failed;
    }
}

SendResult Outbox::send(int socket, const std::vector<std::uint8_t>& packet, int fd, bool& flushNeeded) {
    if (!waiting_.empty()) {
        if (fd >= 0) {
            return SendResult::wouldBlock;
        }
        if (waiting_.size() >= kLimit) {
            ::shutdown(socket, SHUT_RDWR);
            waiting_.clear();
            return SendResult::failed;
        }
        waiting_.push_back(packet);
        return SendResult::sent;
    }
    const auto result = protocol::send(socket, packet, fd);
    if (result == SendResult::wouldBlock && fd < 0) {
        waiting_.push_back(packet);
        flushNeeded = true;
        return SendResult::sent;
    }
    return result;
}

SendResult Outbox::flush(int socket) {
    while (!waiting_.empty()) {
        const auto result = protocol::send(socket, waiting_.front());
        if (result == SendResult::wouldBlock) {
            return result;
        }
        if (result == SendResult::failed) {
            waiting_.clear();
            return result;
        }
        waiting_.pop_front();
    }
    return SendResult::sent;
}

ReceiveResult receive(int socket, Message& out) {
    std::vector<std::uint8_t> buffer(kMaxMessage + 1);
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for more descriptors than allowed, so that a packet with several is seen and all of
    // them are closed rather than silently cut off.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::wouldBlock : ReceiveResult::closed;
    }
    if (got == 0) {
        return ReceiveResult::closed;
    }
    std::vector<io::UniqueFd> fds;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
            const auto count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
                fds.emplace_back(fd);
            }
        }
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || std::size_t(got) > kMaxMessage || got < 8 ||
        fds.size() > 1) {
        return ReceiveResult::refused;
    }
    buffer.resize(static_cast<std::size_t>(got));
    std::uint32_t type;
    std::memcpy(&type, buffer.data(), 4);
    std::memcpy(&out.tag, buffer.data() + 4, 4);
    out.type = static_cast<Type>(type);
    out.packet = std::move(buffer);
    out.fd = fds.empty() ? io::UniqueFd() : std::move(fds.front());
    return ReceiveResult::message;
}

long peerUid(int socket) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
        return -1;
    }
    return static_cast<long>(cred.uid);
}

long peerPid(int socket) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
        return -1;
    }
    return static_cast<long>(cred.pid);
}

bool prepareDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return false;
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

} // namespace orvane::camdev::protocol
