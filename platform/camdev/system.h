#pragma once
// The real camera device interface for a client process. System object 1 lists, in "dev#", the
// devices of every live provider in the directory (sockets that do not answer are stale and
// skipped). Object identifiers are 32-bit and never reused within this process: a restarted
// provider's objects get new ones, and the old ones answer kStatusBadObject.
//
// Replies, notices and pictures are read on the System's own thread ("camdev.client"); calls
// block only for the provider's answer, at most `requestTimeout`.

#include "platform/camdev/host_api.h"
#include "platform/camdev/picture.h"
#include "platform/dispatch/serial_queue.h"

#include <chrono>
#include <map>
#include <mutex>

namespace orvane::camdev {

// A picture received from a source stream; dropping the last reference tells the provider that
// this client no longer reads it.
struct ReceivedSample {
    std::shared_ptr<const Picture> picture;
    std::uint64_t hostTimeInNanoseconds = 0;
};

class System final : public HostInterface {
public:
    explicit System(std::string directory = defaultDirectory(),
                    std::chrono::milliseconds requestTimeout = std::chrono::milliseconds(2000));
    ~System() override;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    Status getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& dataSize) override;
    Status getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t dataSize,
                           std::uint32_t& dataUsed, void* data) override;
    std::optional<std::string> copyText(TextRef text) override;
    void releaseText(TextRef text) override;
    Status copyBufferQueue(ObjectID stream, std::shared_ptr<BufferQueue>& queue) override;
    Status startStream(ObjectID device, ObjectID stream) override;
    Status stopStream(ObjectID device, ObjectID stream) override;
    Status addPropertyListener(ObjectID object, const PropertyAddress& address,
                               std::shared_ptr<dispatch::Executor> executor, std::function<void()> listener,
                               ListenerID& id) override;
    Status removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) override;

    // Pictures of a source stream go to `handler` on `executor` while this client has the stream
    // started. Set it before starting the stream; an empty handler removes it.
    Status setSampleHandler(ObjectID stream, std::shared_ptr<dispatch::Executor> executor,
                            std::function<void(ReceivedSample)> handler);

    // Convenience for tools and tests: the whole property as a text, list or number.
    std::optional<std::string> readText(ObjectID object, std::uint32_t selector);
    std::vector<ObjectID> readList(ObjectID object, std::uint32_t selector);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace orvane::camdev
