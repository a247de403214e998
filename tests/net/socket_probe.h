#pragma once
// What the kernel knows about the server's end of a connection in this process: how many bytes
// the peer has sent it and how many of those the server has not taken yet. A test that must show
// that nothing happened waits until the server has taken the peer's bytes, and then looks.

#include <cstdint>

namespace orvane::test {

// What the kernel counted on the server's ends of the connections to `port` in this process:
// bytes of the stream that reached them since they opened (TLS record headers included), and
// bytes still waiting there for the server to read. The sockets are found among this process's
// descriptors: those whose local port is `port` and that have a peer (a listening socket has
// none, and a client's local port is another).
struct ServerCounts {
    std::uint64_t received = 0;
    std::uint64_t unread = 0;
    // The server's ends found, and how many of them send small messages at once (TCP_NODELAY).
    std::uint64_t sockets = 0;
    std::uint64_t noDelay = 0;
};

ServerCounts serverCounts(std::uint16_t port);

// One TLS 1.2 record of the PSK-AES128-GCM-SHA256 suite around `payload` bytes: a 5-byte
// header, the 8-byte explicit nonce and the 16-byte tag.
inline constexpr std::uint64_t gcmRecordSize(std::uint64_t payload) {
    return 5 + 8 + payload + 16;
}

} // namespace orvane::test
