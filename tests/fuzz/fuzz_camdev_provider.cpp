// Arbitrary packets from a peer into the camera extension's provider: whatever arrives, the
// provider must keep serving (a property read right after still gets its answer).
//
// Input: a sequence of [u16 size][u8 flags][size bytes] records, each sent as one packet; flags
// bit 0 attaches a sealed memfd of one 1280x720 BGRA picture, bit 1 an unsealed one.

#include "extension/provider_source.h"
#include "platform/camdev/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace orvane;

namespace {

std::string socketPath;

io::UniqueFd picture(bool sealed) {
    io::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ::ftruncate(fd.get(), 5120 * 720);
    if (sealed) {
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/orvane-fuzz-camdev-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    static extension::ProviderSource provider; // lives for the whole run
    if (!provider.provider->startService(extension::kProviderName)) {
        std::abort();
    }
    socketPath = camdev::defaultDirectory() + "/" + extension::kProviderName + ".sock";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::abort();
    }
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 3);
        const std::uint8_t flags = data[at + 2];
        std::vector<std::uint8_t> packet(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (packet.empty()) {
            continue;
        }
        io::UniqueFd attached;
        if (flags & 3) {
            attached = picture(flags & 1);
        }
        camdev::protocol::send(fd.get(), packet, attached ? attached.get() : -1);
    }
    const std::uint32_t tag = 0xFEEDu;
    camdev::protocol::send(fd.get(), camdev::protocol::Writer(camdev::protocol::Type::getProperty, tag)
                                         .u32(0)
                                         .u32(camdev::fourCC("dev#"))
                                         .u32(camdev::kScopeGlobal)
                                         .u32(0)
                                         .bytes());
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 20000);
        if (ready < 0 && errno == EINTR) {
            continue; // libFuzzer's periodic alarm signal, not the provider
        }
        if (ready <= 0) {
            std::abort(); // the provider stopped answering
        }
        camdev::protocol::Message message;
        const auto result = camdev::protocol::receive(fd.get(), message);
        if (result == camdev::protocol::ReceiveResult::closed) {
            std::abort();
        }
        if (result == camdev::protocol::ReceiveResult::message && message.type == camdev::protocol::Type::reply &&
            message.tag == tag) {
            return 0;
        }
    }
}
