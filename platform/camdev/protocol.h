#pragma once
// The messages between a camera client and a provider, one per SOCK_SEQPACKET packet:
//
//   +--------+--------+----------------------+
//   | type   | tag    | body (type-specific) |   u32 values in host byte order (same machine),
//   | u32    | u32    | ...                  |   texts as u32 length + UTF-8 bytes
//   +--------+--------+----------------------+
//
// A request carries a non-zero tag that its reply repeats. A picture travels as the packet's one
// SCM_RIGHTS descriptor. A packet larger than kMaxMessage, a truncated packet or one with more
// than one descriptor is refused whole.

#include "platform/camdev/picture.h"
#include "platform/camdev/types.h"
#include "platform/io/unique_fd.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace orvane::camdev::protocol {

inline constexpr std::size_t kMaxMessage = 8192;
inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxListEntries = 1024;

enum class Type : std::uint32_t {
    // client -> provider
    getProperty = 1, // object, selector, scope, element            -> reply(status, value)
    startStream = 2, // device, stream                              -> reply(status)
    stopStream = 3,  // device, stream                              -> reply(status)
    openQueue = 4,   // stream                                      -> reply(status, u32 capacity)
    enqueue = 5,     // stream, token u64, pts ns u64, geometry + fd (no reply)
    sampleDone = 6,  // delivery u64 (no reply)
    // provider -> client
    reply = 100,           // status i32, value
    propertyChanged = 101, // object, selector, scope, element
    sample = 102,          // stream, delivery u64, host ns u64, geometry + fd
    scheduledOutput = 103, // stream, token u64, sequence u64, host ns u64
    dropped = 104,         // stream, token u64
    released = 105,        // token u64
    lend = 106,            // stream, key u64, geometry + fd
    withdraw = 107,        // stream, key u64
};

// A property's value as it travels in a reply.
enum class ValueKind : std::uint32_t { none = 0, text = 1, objectList = 2, u32 = 3, blob = 4 };

struct Value {
    ValueKind kind = ValueKind::none;
    std::string text;
    std::vector<std::uint32_t> numbers; // object list, or one u32
    std::vector<std::uint8_t> blob;
};

class Writer {
public:
    Writer(Type type, std::uint32_t tag) {
        u32(static_cast<std::uint32_t>(type));
        u32(tag);
    }
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& text(const std::string& v);
    Writer& geometry(const PictureGeometry& g);
    Writer& value(const Value& v);
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Bounds-checked reading: any read past the end sets failed() and returns zeros.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t u32();
    std::uint64_t u64();
    std::string text();
    PictureGeometry geometry();
    Value value();
    [[nodiscard]] bool failed() const { return failed_; }
    // Read everything, exactly.
    [[nodiscard]] bool complete() const { return !failed_ && at_ == size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

struct Message {
    Type type{};
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> packet; // the whole packet, header included
    io::UniqueFd fd;
    [[nodiscard]] Reader body() const { return Reader(packet.data() + 8, packet.size() - 8); }
};

enum class SendResult { sent, wouldBlock, failed };
// Never blocks and never raises SIGPIPE. `fd` (if >= 0) is duplicated into the receiver.
SendResult send(int socket, const std::vector<std::uint8_t>& packet, int fd = -1);

// The notices a peer must not miss (a picture released, a delivery done, a reply), in order,
// also while its receive queue is full: a Unix packet socket takes only about ten packets ahead
// of a slow reader (net.unix.max_dgram_qlen), and a lost release would pin a picture for good.
// A packet with a descriptor is a picture, which may be skipped instead: while notices wait it
// gets wouldBlock, so it never overtakes them. Not thread-safe: its owner's lock guards it.
class Outbox {
public:
    // A peer this far behind reads nothing: its connection is shut down, and it ends as if the
    // peer had gone.
    static constexpr std::size_t kLimit = 4096;

    // As protocol::send, except that a packet without a descriptor that cannot go now waits and
    // counts as sent. `flushNeeded` turns true when the caller must wait for the socket to take
    // more and then call flush.
    SendResult send(int socket, const std::vector<std::uint8_t>& packet, int fd, bool& flushNeeded);
    // Sends what waits: sent when all went, wouldBlock when some still wait (wait again), failed
    // when the socket is broken (what waited is dropped).
    SendResult flush(int socket);
    [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }

private:
    std::deque<std::vector<std::uint8_t>> waiting_;
};

enum class ReceiveResult { message, wouldBlock, closed, refused };
// One packet. `refused`: the packet was malformed and has been discarded (with its descriptors).
ReceiveResult receive(int socket, Message& out);

// The uid of the process at the other end of a connected Unix socket, or -1.
long peerUid(int socket);
long peerPid(int socket);

// Creates `directory` 0700 if missing; refuses one that is not a real directory owned by this
// user, and narrows the mode of our own to 0700.
bool prepareDirectory(const std::string& directory);

} // namespace orvane::camdev::protocol
