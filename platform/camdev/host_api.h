#pragma once
// What a host process uses of the camera device interface: object properties read through
// get-size / get-data with statuses, property listeners, starting and stopping device streams and
// the sink stream's buffer queue. `System` is the real one; tests may put a scripted one in its
// place where a real provider cannot produce the case.

#include "platform/camdev/picture.h"
#include "platform/camdev/types.h"
#include "platform/dispatch/executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::camdev {

// A text property's data is one 8-byte reference; copyText converts it, releaseText frees it.
using TextRef = std::uint64_t;
using ListenerID = std::uint64_t;

// Memory the provider lent to the producer of its sink stream, or took back. A picture written
// into lent memory and enqueued reaches the provider's outputs without a copy. The producer may
// write into it whenever no picture it enqueued there is still held (not yet released), exactly
// as with its own memory; after a withdrawal it should let the memory go.
struct LendNotice {
    std::uint64_t key = 0;
    io::UniqueFd memory; // empty: withdrawn
    PictureGeometry geometry;
};

// The sink stream's queue as its producer sees it: count and capacity as the provider reports
// them, and enqueue, which hands the picture over (the provider maps the same memory).
class BufferQueue {
public:
    virtual ~BufferQueue() = default;
    [[nodiscard]] virtual std::int32_t count() const = 0;
    [[nodiscard]] virtual std::int32_t capacity() const = 0;
    // Takes over `sample`; the result may be ignored.
    virtual Status enqueue(SampleBuffer sample) = 0;
    // What the provider lent or withdrew since the last call, oldest first. Cheap when nothing
    // came.
    virtual std::vector<LendNotice> takeLendNotices() { return {}; }
};

class HostInterface {
public:
    virtual ~HostInterface() = default;

    virtual Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& dataSize) = 0;
    // Writes at most `dataSize` bytes into `data`; `dataUsed` is what it wrote.
    virtual Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t dataSize,
                                   std::uint32_t& dataUsed, void* data) = 0;
    virtual std::optional<std::string> copyText(TextRef text) = 0;
    virtual void releaseText(TextRef text) = 0;

    virtual Status copyBufferQueue(ObjectID stream, std::shared_ptr<BufferQueue>& queue) = 0;
    virtual Status startStream(ObjectID device, ObjectID stream) = 0;
    virtual Status stopStream(ObjectID device, ObjectID stream) = 0;

    // `listener` runs on `executor` each time the property changes, until removed.
    virtual Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       std::shared_ptr<dispatch::Executor> executor, std::function<void()> listener,
                                       ListenerID& id) = 0;
    virtual Status removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) = 0;
};

} // namespace orvane::camdev
