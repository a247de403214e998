/*
 * Serves one provider's devices and streams to camera clients over a Unix packet socket. A serial
 * service queue owns the connections: acceptLoop admits clients, readLoop drains their packets
 * into handle, and handle answers requests or takes in sink pictures. Stream methods post jobs to
 * the same queue, and those jobs send samples, lends and notices out. Sink pictures meet consume
 * requests there, and whichever comes first waits, per client and stream, for the other. Two
 * things are shared beyond the queue: the object registry and each connection's sending side, each
 * under its own mutex.
 */
#include "platform/camdev/provider.h"

#include "platform/camdev/outbox_flush.h"
#include "platform/camdev/protocol.h"

#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <deque>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvane::camdev {

namespace {

using protocol::Type;
using protocol::Value;
using protocol::ValueKind;
using protocol::Writer;

// A client that has this many pictures of ours unacknowledged gets no more until it catches up,
// so one stuck client cannot pin the host's pictures or fill our memory.
constexpr std::size_t kMaxUnacknowledgedSamples = 8;
// Sequence numbers waiting for the extension's scheduled-output notice.
constexpr std::size_t kMaxOutstandingSequences = 1024;

Value textValue(std::string text) {
    Value v;
    v.kind = ValueKind::text;
    v.text = std::move(text);
    return v;
}

Value u32Value(std::uint32_t number) {
    Value v;
    v.kind = ValueKind::u32;
    v.numbers = {number};
    return v;
}

// Lays the numbers end to end, four bytes each in host byte order, as the protocol does for its
// integers. {1, 30} becomes eight bytes: 1 in the first four, 30 in the last four.
Value blobOfNumbers(std::initializer_list<std::uint32_t> numbers) {
    Value v;
    v.kind = ValueKind::blob;
    for (auto n : numbers) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&n);
        v.blob.insert(v.blob.end(), p, p + 4);
    }
    return v;
}

// A sink picture together with the number its client gave it. The dropped, released and
// scheduledOutput notices repeat that token, so it has to stay with the sample until the sample is
// delivered or flushed.
struct QueuedSample {
    std::uint64_t token = 0;
    SampleBuffer sample;
};

} // namespace

// One client connection. Sending is allowed from any thread (packets are atomic on a
// SOCK_SEQPACKET socket); everything else is touched only on the service thread.
struct ClientConnection : std::enable_shared_from_this<ClientConnection> {
    Client client;
    // Owns the socket. The fd below is a borrowed copy of the same descriptor, kept for sending
    // and receiving, and must not be closed on its own.
    std::unique_ptr<asio::posix::stream_descriptor> watch;

    // Guards fd and outbox. It is not recursive, and the end of a sink picture calls send, so the
    // last reference to a sample must not be dropped while this is held.
    std::mutex sendMutex;
    // -1 once close has run; send and readLoop take that as the sign to stop.
    int fd = -1;

    // Has to change together with Stream::startedClients_, which counts the clients that have the
    // stream here: an insert goes with an increment, an erase or clear with a decrement.
    std::set<ObjectID> started;
    // Sink samples nobody has asked for yet, oldest first; enqueue bounds them by the stream's
    // capacity. For one stream, queued and waiting do not both hold entries: consume parks a
    // request only when nothing is queued, and enqueue queues a sample only when no request waits.
    std::map<ObjectID, std::deque<QueuedSample>> queued;
    // Requests of the provider's consumers waiting for this client's next sample, oldest first.
    std::map<ObjectID, std::deque<Stream::ConsumeCompletion>> waiting;
    // Pictures sent to this client, by delivery number. The reference keeps each one alive until
    // the client's sampleDone names it, and the size of the map is what limits further samples.
    std::map<std::uint64_t, std::shared_ptr<const PixelBuffer>> unacknowledged;

    protocol::Outbox outbox;
    std::mutex& outboxMutex() { return sendMutex; }
    // Takes no lock itself, so sendMutex has to be held around it.
    [[nodiscard]] int liveFd() const { return fd; }

    // Checks fd and sends under one lock, so close cannot come between the two and leave the
    // packet going to a descriptor number that has since been given to something else.
    protocol::SendResult send(const std::vector<std::uint8_t>& packet, int passFd = -1) {
        std::lock_guard lock(sendMutex);
        if (fd < 0) {
            return protocol::SendResult::failed;
        }
        return sendThroughOutbox(*this, packet, passFd);
    }

    // Closing the watch also ends the pending read wait with an error. fd turns -1 under the same
    // lock, so a later send gets failed instead of touching a closed descriptor. The outbox keeps
    // what it held, but nothing is sent from here on.
    void close() {
        std::lock_guard lock(sendMutex);
        if (watch) {
            std::error_code ignored;
            watch->close(ignored);
        }
        fd = -1;
    }
};

class ProviderService : public std::enable_shared_from_this<ProviderService> {
public:
    explicit ProviderService(ProviderSource& source) : source_(source) {}
    // Does nothing more if stopService came first. By now weak pointers to this object no longer
    // lock, so pending handlers and posted jobs return without touching it.
    ~ProviderService() { shutdown(); }

    // Declared ahead of the listener and the connections, so it is destroyed after them: their
    // stream descriptors are bound to its context.
    dispatch::SerialQueue queue{"camdev.service"};

    // ---- registry (any thread, under mutex) ----
    void registerDevice(const std::shared_ptr<Device>& device) {
        // Held while the device's streams are read, so the lock order is registryMutex_ first,
        // then Device::mutex_. Streams added before the device are registered here, later ones
        // through Device::addStream.
        std::lock_guard lock(registryMutex_);
        device->localID_ = nextObject_++;
        device->service_ = weak_from_this();
        devices_.push_back(device);
        devicesByID_[device->localID_] = device.get();
        for (const auto& stream : device->streams()) {
            registerStreamLocked(*device, stream);
        }
    }
    void registerStream(Device& device, const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(registryMutex_);
        registerStreamLocked(device, stream);
    }

    Result<void, Error> start(const std::string& name, const std::string& directory);
    void shutdown();

    // Runs `work` on the service thread if the service still exists then. The Stream methods
    // capture a bare `this` in their jobs; that holds because a live service owns its devices, and
    // these own their streams.
    void post(std::function<void(ProviderService&)> work) {
        queue.post([weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) {
                work(*self);
            }
        });
    }

    // ---- service thread ----
    void sendSample(Stream& stream, const SampleBuffer& sample, std::uint64_t hostTime);
    void consume(Stream& stream, const Client& client, Stream::ConsumeCompletion completion);
    void scheduledOutput(Stream& stream, const ScheduledOutput& output);
    // Sends `packet` (with `fd`, if any) to `client` if it has `stream` started.
    void sendToStarter(Stream& stream, const Client& client, const std::vector<std::uint8_t>& packet, int fd = -1);
    void propertiesChanged(Stream& stream, const std::map<std::string, PropertyState>& properties);

private:
    // Links a delivered sequence number back to the client's token. The weak pointer lets a client
    // go while its numbers are still waiting for a notice.
    struct Outstanding {
        std::weak_ptr<ClientConnection> connection;
        ObjectID stream = 0;
        std::uint64_t token = 0;
    };

    // Needs registryMutex_ held. A device without an ID is not registered yet, and registerDevice
    // will pick its streams up later. A stream with an ID is done already: addStream and
    // registerDevice may both reach the same stream when they run at once, and the second call
    // must change nothing.
    void registerStreamLocked(Device& device, const std::shared_ptr<Stream>& stream) {
        if (device.localID_ == 0 || stream->localID_ != 0) {
            return;
        }
        stream->localID_ = nextObject_++;
        stream->service_ = weak_from_this();
        streamsByID_[stream->localID_] = {&device, stream.get()};
    }

    // The pointer is used after the lock is gone. That works because devices_ keeps the device and
    // nothing here takes devices out of it.
    Device* findDevice(ObjectID id) {
        std::lock_guard lock(registryMutex_);
        auto it = devicesByID_.find(id);
        return it == devicesByID_.end() ? nullptr : it->second;
    }
    // Gives two null pointers for an unknown ID, a device's ID included, since devices and streams
    // are looked up in separate maps.
    std::pair<Device*, Stream*> findStream(ObjectID id) {
        std::lock_guard lock(registryMutex_);
        auto it = streamsByID_.find(id);
        return it == streamsByID_.end() ? std::pair<Device*, Stream*>{nullptr, nullptr} : it->second;
    }

    void acceptLoop();
    void readLoop(const std::shared_ptr<ClientConnection>& connection);
    bool handle(const std::shared_ptr<ClientConnection>& connection, protocol::Message& message);
    // Echoes the request's tag, by which the client matches the answer. It carries no descriptor,
    // so it waits in the outbox when the socket is full rather than being lost.
    void reply(ClientConnection& connection, std::uint32_t tag, Status status, const Value& value = {}) {
        connection.send(Writer(Type::reply, tag).u32(static_cast<std::uint32_t>(status)).value(value).bytes());
    }
    Status readProperty(ObjectID object, const PropertyAddress& address, Value& out);
    Status startStream(ClientConnection& connection, ObjectID device, ObjectID stream);
    Status stopStream(ClientConnection& connection, ObjectID stream);
    void enqueue(const std::shared_ptr<ClientConnection>& connection, protocol::Message& message);
    // For a sample that never became a buffer here. Such a sample has no deleter to send the
    // released notice, so both notices go out by hand, in the same order as for a queued sample
    // that is flushed: dropped, then released.
    void refuseSample(ClientConnection& connection, ObjectID stream, std::uint64_t token) {
        connection.send(Writer(Type::dropped, 0).u32(stream).u64(token).bytes());
        connection.send(Writer(Type::released, 0).u64(token).bytes());
    }
    void deliver(ClientConnection& connection, ObjectID stream, QueuedSample entry, bool more,
                 Stream::ConsumeCompletion& completion);
    void flushSink(ClientConnection& connection, ObjectID stream);
    // Answers the parked requests for one stream with an error and no sample. The list leaves the
    // map before any completion runs, so each request is answered once.
    void endWaiting(ClientConnection& connection, ObjectID stream, const char* why) {
        auto it = connection.waiting.find(stream);
        if (it == connection.waiting.end()) {
            return;
        }
        auto completions = std::move(it->second);
        connection.waiting.erase(it);
        for (auto& completion : completions) {
            completion(std::nullopt, 0, 0, false, Error{why});
        }
    }
    void disconnect(const std::shared_ptr<ClientConnection>& connection);

    ProviderSource& source_;

    std::mutex registryMutex_;
    // Devices and streams draw from one counter, so an ID names one object of either kind. A first
    // device that already has two streams gets 1 and its streams 2 and 3. 0 stays free: it stands
    // for the provider itself in readProperty and for "not registered" in localID_.
    ObjectID nextObject_ = 1;
    // The owner of the devices, and through them of the streams; the two maps below hold bare
    // pointers that rely on it. Its order is the order in which clients see the devices.
    std::vector<std::shared_ptr<Device>> devices_;
    std::map<ObjectID, Device*> devicesByID_;
    std::map<ObjectID, std::pair<Device*, Stream*>> streamsByID_;

    // Service thread only.
    std::unique_ptr<asio::posix::stream_descriptor> listener_;
    std::string socketPath_;
    // Set once and not cleared again. Handlers that were already waiting check it and return.
    bool shutDown_ = false;
    // Keyed by Client::id. Removal from this map is what marks a connection as gone, so disconnect
    // does its work only once.
    std::map<std::uint64_t, std::shared_ptr<ClientConnection>> connections_;
    std::uint64_t nextClient_ = 1;
    std::uint64_t nextDelivery_ = 1;
    std::uint64_t nextSequence_ = 1;
    // Filled by openQueue, and without an entry enqueue refuses every sample for the stream. Kept
    // per stream, while the samples it limits are counted per client.
    std::map<ObjectID, std::uint32_t> capacity_;
    // By sequence number, which only grows, so begin() is the oldest entry.
    std::map<std::uint64_t, Outstanding> outstanding_;
};

// Returns only after the service thread has taken over the listener, so clients can connect once
// it succeeds. It must not be called on the service thread: the wait at its end would then block
// the job it waits for.
Result<void, Error> ProviderService::start(const std::string& name, const std::string& directory) {
    if (!protocol::prepareDirectory(directory)) {
        return Failure{Error{"the directory " + directory + " is not a private directory of this user"}};
    }
    const std::string path = directory + "/" + name + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the zeroed address supplies. With Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof(address.sun_path)) {
        return Failure{Error{"socket path too long: " + path}};
    }
    std::copy(path.begin(), path.end(), address.sun_path);

    // A socket file that still answers belongs to a live provider; one that does not is stale. A
    // provider that is stopped still has the kernel queue connections for it, and once its queue
    // is full a blocking connect would wait for it: the probe does not block, and a full queue
    // counts as live.
    {
        io::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (probe &&
            (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN)) {
            return Failure{Error{"another provider already serves " + name}};
        }
    }
    ::unlink(path.c_str());

    // Not blocking, because acceptLoop accepts until nothing is left and must then get an error
    // back instead of hanging on the service thread.
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return Failure{Error{"cannot bind " + path}};
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) {
        ::unlink(path.c_str());
        return Failure{Error{"cannot listen on " + path}};
    }

    std::promise<void> done;
    // The listener and its path belong to the service thread, so they are set there. From here the
    // stream descriptor owns the socket. Capturing `done` by reference is fine because this
    // function waits for it.
    queue.post([this, &done, raw = fd.release(), path] {
        socketPath_ = path;
        listener_ = std::make_unique<asio::posix::stream_descriptor>(queue.context(), raw);
        acceptLoop();
        done.set_value();
    });
    done.get_future().wait();
    return {};
}

// Closes the listener, removes the socket file and disconnects each client, which also stops the
// streams they had started. May be called repeatedly and from any thread: on the service thread it
// runs in place, since waiting there for a posted job would never end.
void ProviderService::shutdown() {
    auto work = [this] {
        if (shutDown_) {
            return;
        }
        shutDown_ = true;
        if (listener_) {
            std::error_code ignored;
            listener_->close(ignored);
            listener_.reset();
            ::unlink(socketPath_.c_str());
        }
        // Iterates over a copy because disconnect erases from connections_. The copy also keeps
        // each connection alive while disconnect works on it.
        auto connections = connections_;
        for (auto& [id, connection] : connections) {
            disconnect(connection);
        }
    };
    if (queue.isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    // Captures by reference and uses a bare `this`, also from the destructor, where no weak
    // pointer would lock any more. The wait below keeps both valid until the job has run.
    queue.post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Waits for one readiness event, accepts everything pending, then arms itself again. The weak
// pointer keeps a pending wait from holding the service alive.
void ProviderService::acceptLoop() {
    listener_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [weak = weak_from_this()](const std::error_code& error) {
        auto self = weak.lock();
        if (!self || error || self->shutDown_ || !self->listener_) {
            return;
        }
        for (;;) {
            io::UniqueFd fd(
                ::accept4(self->listener_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                break;
            }
            // The directory is private already; the uid check also holds if it was not.
            if (protocol::peerUid(fd.get()) != static_cast<long>(::geteuid())) {
                continue;
            }
            // IDs come from a counter and are not reused, so a job posted for a client that has
            // left cannot hit a newer one.
            Client client{self->nextClient_++, static_cast<pid_t>(protocol::peerPid(fd.get()))};
            // The source may turn the client away. Nothing has been stored yet, and leaving this
            // round of the loop closes the socket.
            if (!self->source_.connectClient(client, nullptr)) {
                continue;
            }
            auto connection = std::make_shared<ClientConnection>();
            connection->client = client;
            // The number is copied before release() passes ownership to the watch in the next
            // statement.
            connection->fd = fd.get();
            connection->watch = std::make_unique<asio::posix::stream_descriptor>(self->queue.context(), fd.release());
            self->connections_[client.id] = connection;
            self->readLoop(connection);
        }
        self->acceptLoop();
    });
}

// Reads packets until the socket has no more, then waits again. The handler holds the connection
// strongly, so it outlives its removal from connections_ until the wait has ended.
void ProviderService::readLoop(const std::shared_ptr<ClientConnection>& connection) {
    connection->watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [weak = weak_from_this(), connection](const std::error_code& error) {
        auto self = weak.lock();
        if (!self || self->shutDown_) {
            return;
        }
        if (error) {
            self->disconnect(connection);
            return;
        }
        for (;;) {
            int fd;
            {
                // Read afresh for each packet: handling the previous one calls into the source,
                // which may shut the service down and so close this connection.
                std::lock_guard lock(connection->sendMutex);
                fd = connection->fd;
            }
            if (fd < 0) {
                return;
            }
            protocol::Message message;
            const auto result = protocol::receive(fd, message);
            if (result == protocol::ReceiveResult::wouldBlock) {
                break;
            }
            if (result == protocol::ReceiveResult::closed) {
                self->disconnect(connection);
                return;
            }
            if (result == protocol::ReceiveResult::refused) {
                continue; // discarded whole, descriptors closed; the connection goes on
            }
            // False from handle means a malformed or unknown message. Only one with a tag has
            // somebody waiting for an answer; the rest are passed over.
            if (!self->handle(connection, message) && message.tag != 0) {
                self->reply(*connection, message.tag, kStatusBadMessage);
            }
        }
        self->readLoop(connection);
    });
}

// Returns false only when no answer was given and the message was bad. Each case reads all its
// fields first and checks complete() once: reads past the end give zeros, and bytes left over also
// fail the check. Requests must have a tag and no descriptor.
bool ProviderService::handle(const std::shared_ptr<ClientConnection>& connection, protocol::Message& message) {
    auto body = message.body();
    switch (message.type) {
    case Type::getProperty: {
        const ObjectID object = body.u32();
        // The braces make the three reads run left to right, as the fields lie in the packet;
        // function arguments would not promise that order.
        PropertyAddress address{body.u32(), body.u32(), body.u32()};
        if (!body.complete() || message.fd || message.tag == 0) {
            return false;
        }
        Value value;
        const auto status = readProperty(object, address, value);
        reply(*connection, message.tag, status, value);
        return true;
    }
    case Type::startStream:
    case Type::stopStream: {
        const ObjectID device = body.u32();
        const ObjectID stream = body.u32();
        if (!body.complete() || message.fd || message.tag == 0) {
            return false;
        }
        const auto [owner, found] = findStream(stream);
        Status status = kStatusBadObject;
        // The client has to name the right device as well. startStream and stopStream are called
        // only after this check, and startStream relies on it when it uses the stream without a
        // null test.
        if (found && owner && owner->localID_ == device) {
            status = message.type == Type::startStream ? startStream(*connection, device, stream)
                                                       : stopStream(*connection, stream);
        }
        reply(*connection, message.tag, status);
        return true;
    }
    case Type::openQueue: {
        const ObjectID stream = body.u32();
        if (!body.complete() || message.fd || message.tag == 0) {
            return false;
        }
        const auto [owner, found] = findStream(stream);
        if (!found) {
            reply(*connection, message.tag, kStatusBadObject);
            return true;
        }
        if (found->direction() != StreamDirection::sink) {
            reply(*connection, message.tag, kStatusIllegalOperation);
            return true;
        }
        const auto properties = found->source().streamProperties({property::streamSinkBufferQueueSize}, nullptr);
        // Kept between 1 and 64, with 1 when the source gives no size: a source that says 0 gets
        // 1, one that says 100 gets 64. The client is told the adjusted figure, which is the one
        // enqueue applies.
        const std::uint32_t capacity = std::clamp<std::uint32_t>(properties.sinkBufferQueueSize.value_or(1), 1, 64);
        capacity_[stream] = capacity;
        reply(*connection, message.tag, kStatusOK, u32Value(capacity));
        return true;
    }
    case Type::enqueue:
        // Has no reply, so it counts as handled even when the sample is refused: the dropped and
        // released notices tell the client.
        enqueue(connection, message);
        return true;
    case Type::sampleDone: {
        const auto delivery = body.u64();
        if (!body.complete() || message.fd) {
            return false;
        }
        // Drops our hold on the picture and frees a place for another sample. An unknown or
        // repeated number erases nothing.
        connection->unacknowledged.erase(delivery);
        return true;
    }
    default:
        return false;
    }
}

// Resolves the object in the order provider (0), device, stream, and asks the source for one
// property at a time. `out` is filled only on success, and a property the source leaves unset is
// reported as unknown, not as empty.
Status ProviderService::readProperty(ObjectID object, const PropertyAddress& address, Value& out) {
    if (object == 0) {
        if (address.selector == selector::devices) {
            std::lock_guard lock(registryMutex_);
            out.kind = ValueKind::objectList;
            for (const auto& device : devices_) {
                out.numbers.push_back(device->localID_);
            }
            return kStatusOK;
        }
        if (address.selector == selector::manufacturer) {
            auto properties = source_.providerProperties({property::providerManufacturer}, nullptr);
            if (!properties.manufacturer) {
                return kStatusUnknownProperty;
            }
            out = textValue(*properties.manufacturer);
            return kStatusOK;
        }
        return kStatusUnknownProperty;
    }
    if (auto* device = findDevice(object)) {
        switch (address.selector) {
        case selector::uid:
            out = textValue(device->deviceID());
            return kStatusOK;
        case selector::name:
            out = textValue(device->localizedName());
            return kStatusOK;
        case selector::streams:
            out.kind = ValueKind::objectList;
            for (const auto& stream : device->streams()) {
                out.numbers.push_back(stream->localID_);
            }
            return kStatusOK;
        case selector::transportType:
        case selector::model: {
            // Both selectors are optional values from the same source call and differ only in the
            // value's type, a number or a text.
            const bool transport = address.selector == selector::transportType;
            auto properties = device->source().deviceProperties(
                {transport ? property::deviceTransportType : property::deviceModel}, nullptr);
            if (transport && properties.transportType) {
                out = u32Value(*properties.transportType);
                return kStatusOK;
            }
            if (!transport && properties.model) {
                out = textValue(*properties.model);
                return kStatusOK;
            }
            return kStatusUnknownProperty;
        }
        default:
            return kStatusUnknownProperty;
        }
    }
    const auto [owner, stream] = findStream(object);
    if (!stream) {
        return kStatusBadObject;
    }
    switch (address.selector) {
    case selector::uid:
        out = textValue(stream->streamID());
        return kStatusOK;
    case selector::name:
        out = textValue(stream->localizedName());
        return kStatusOK;
    case selector::direction:
        out = u32Value(static_cast<std::uint32_t>(stream->direction()));
        return kStatusOK;
    case selector::format: {
        const auto formats = stream->source().formats();
        if (formats.empty()) {
            return kStatusUnknownProperty;
        }
        const auto& f = formats.front();
        // Six numbers, 24 bytes: codec type, width, height, the shortest frame duration as value
        // and timescale, and the number of formats. Only the first format is described.
        out = blobOfNumbers({f.formatDescription.codecType, std::uint32_t(f.formatDescription.width),
                             std::uint32_t(f.formatDescription.height), std::uint32_t(f.minFrameDuration.value),
                             std::uint32_t(f.minFrameDuration.timescale), std::uint32_t(formats.size())});
        return kStatusOK;
    }
    case selector::frameDuration: {
        auto properties = stream->source().streamProperties({property::streamFrameDuration}, nullptr);
        if (!properties.frameDuration) {
            return kStatusUnknownProperty;
        }
        // Value, then timescale: a duration of 1/30 s travels as 1 and 30.
        out = blobOfNumbers(
            {std::uint32_t(properties.frameDuration->value), std::uint32_t(properties.frameDuration->timescale)});
        return kStatusOK;
    }
    default: {
        // Any other selector is taken as a custom property: the address is turned into its name
        // and the source is asked for that name alone. Only texts and integers can be sent; other
        // kinds count as unknown.
        const auto name = customPropertyName(address);
        auto properties = stream->source().streamProperties({name}, nullptr);
        auto it = properties.custom.find(name);
        if (it == properties.custom.end()) {
            return kStatusUnknownProperty;
        }
        if (const auto* text = std::get_if<std::string>(&it->second.value)) {
            out = textValue(*text);
            return kStatusOK;
        }
        if (const auto* number = std::get_if<std::int64_t>(&it->second.value)) {
            // Only the low 32 bits travel, so -1 arrives as 4294967295.
            out = u32Value(static_cast<std::uint32_t>(*number));
            return kStatusOK;
        }
        return kStatusUnknownProperty;
    }
    }
}

// Starting twice succeeds without a second call to the source, so one client counts once. The
// source is called for each client that starts, not just the first, and stopStream mirrors that.
Status ProviderService::startStream(ClientConnection& connection, ObjectID, ObjectID streamID) {
    if (connection.started.count(streamID) != 0) {
        return kStatusOK;
    }
    auto [owner, stream] = findStream(streamID);
    if (!stream->source().authorizedToStartStream(connection.client)) {
        return kStatusIllegalOperation;
    }
    if (!stream->source().startStream(nullptr)) {
        return kStatusUnsupported;
    }
    // Recorded only after the source has agreed, so a refused or failed start leaves nothing to
    // undo on stop or disconnect.
    connection.started.insert(streamID);
    ++stream->startedClients_;
    return kStatusOK;
}

// The erase is both the test and the change, so a second stop cannot lower the count or reach the
// source again.
Status ProviderService::stopStream(ClientConnection& connection, ObjectID streamID) {
    if (connection.started.erase(streamID) == 0) {
        return kStatusNotRunning;
    }
    auto [owner, stream] = findStream(streamID);
    if (stream == nullptr) {
        return kStatusNotRunning; // streams are never taken away; only a bad id gets here
    }
    --stream->startedClients_;
    flushSink(connection, streamID);
    stream->source().stopStream(nullptr);
    // Nothing more will come from this client on this stream until it starts again: pending
    // requests end empty (after the stop reached the source), so their chains end too.
    endWaiting(connection, streamID, "the stream was stopped");
    return kStatusOK;
}

// Drops what the client queued on this stream and nobody consumed. The list is taken out of the
// map first, then each token is reported as dropped.
void ProviderService::flushSink(ClientConnection& connection, ObjectID stream) {
    auto it = connection.queued.find(stream);
    if (it == connection.queued.end()) {
        return;
    }
    auto entries = std::move(it->second);
    connection.queued.erase(it);
    for (auto& entry : entries) {
        connection.send(Writer(Type::dropped, 0).u32(stream).u64(entry.token).bytes());
    }
    // The pictures go with `entries`; each sends its own released notice.
}

// Takes in one sink picture and either hands it to a waiting request or queues it. A sample
// refused on the way is reported as dropped and its memory as released, so the client can use it
// again.
void ProviderService::enqueue(const std::shared_ptr<ClientConnection>& connection, protocol::Message& message) {
    auto body = message.body();
    const ObjectID streamID = body.u32();
    const auto token = body.u64();
    const auto presentation = body.u64();
    const auto geometry = body.geometry();
    if (!body.complete() || !message.fd) {
        // With all fields readable, only the descriptor was missing or bytes were left over, and
        // the token can be named. After a failed read the token may be a filler zero, so no notice
        // is sent.
        if (!body.failed()) {
            refuseSample(*connection, streamID, token);
        }
        return;
    }
    auto [owner, stream] = findStream(streamID);
    const auto capacity = capacity_.find(streamID);
    // The client must have opened the queue and started the stream first. The queue size is tested
    // last, since operator[] creates an entry. With a capacity of 2, a third sample is refused
    // while two are still queued.
    if (!stream || stream->direction() != StreamDirection::sink || connection->started.count(streamID) == 0 ||
        capacity == capacity_.end() || connection->queued[streamID].size() >= capacity->second) {
        refuseSample(*connection, streamID, token);
        return;
    }
    auto picture = Picture::adopt(std::move(message.fd), geometry);
    if (!picture) {
        refuseSample(*connection, streamID, token);
        return;
    }
    // The host may reuse the picture's memory once we no longer hold it: tell it when the last
    // reference here goes, on whatever thread that happens.
    std::shared_ptr<const PixelBuffer> buffer(
        picture.get(),
        [picture, weak = std::weak_ptr<ClientConnection>(connection), token](const PixelBuffer*) mutable {
        picture.reset();
        // The connection is held weakly: it owns the queued samples, so a strong pointer would
        // form a cycle and neither would be freed. If the client has gone, there is nobody to
        // tell.
        if (auto c = weak.lock()) {
            c->send(Writer(Type::released, 0).u64(token).bytes());
        }
        });
    std::optional<SampleBuffer> sample;
    // The message gives the presentation time in nanoseconds, hence the timescale: 1,500,000,000
    // is 1.5 s. It carries nothing for the other two times, so they stay invalid.
    const SampleTiming timing{Time::invalid(), Time{std::int64_t(presentation), 1'000'000'000}, Time::invalid()};
    const auto format = formatDescriptionForImageBuffer(*buffer);
    if (!format || makeReadySampleBuffer(buffer, *format, timing, sample) != kStatusOK) {
        // Only dropped is sent by hand here. The buffer exists by now, and its deleter sends
        // released when this function returns.
        connection->send(Writer(Type::dropped, 0).u32(streamID).u64(token).bytes());
        return;
    }
    QueuedSample entry{token, std::move(*sample)};
    auto waiting = connection->waiting.find(streamID);
    if (waiting != connection->waiting.end() && !waiting->second.empty()) {
        // Taken off the list before it is answered, so no later sample can answer the same
        // request.
        auto completion = std::move(waiting->second.front());
        waiting->second.pop_front();
        deliver(*connection, streamID, std::move(entry), false, completion);
        return;
    }
    connection->queued[streamID].push_back(std::move(entry));
}

// Gives the sample its sequence number, remembers which client and token it stands for, and
// completes the request. `more` tells the consumer whether further samples are queued already.
void ProviderService::deliver(ClientConnection& connection, ObjectID stream, QueuedSample entry, bool more,
                              Stream::ConsumeCompletion& completion) {
    const auto sequence = nextSequence_++;
    outstanding_[sequence] = Outstanding{connection.weak_from_this(), stream, entry.token};
    // Keeps the table bounded when the consumer does not report its outputs. If none was reported,
    // delivering sequence 1025 pushes out sequence 1; a later notice for 1 then finds nothing and
    // is ignored.
    while (outstanding_.size() > kMaxOutstandingSequences) {
        outstanding_.erase(outstanding_.begin());
    }
    completion(std::move(entry.sample), sequence, 0, more, std::nullopt);
}

// Answers at once with an error or the oldest queued sample, or else parks the request until
// enqueue, stopStream or disconnect completes it.
void ProviderService::consume(Stream& stream, const Client& client, Stream::ConsumeCompletion completion) {
    auto it = connections_.find(client.id);
    if (it == connections_.end()) {
        completion(std::nullopt, 0, 0, false, Error{"the client is not connected"});
        return;
    }
    auto& connection = *it->second;
    if (connection.started.count(stream.localID_) == 0) {
        // The client stopped the stream before this request got here: nothing will come for it,
        // and a request parked now would outlive the stop that was meant to end it.
        completion(std::nullopt, 0, 0, false, Error{"the stream is not running"});
        return;
    }
    auto& entries = connection.queued[stream.localID_];
    if (!entries.empty()) {
        auto entry = std::move(entries.front());
        entries.pop_front();
        // entries.empty() is read after the pop, so `more` speaks of the samples behind this one:
        // with two queued, the first goes out with true and the second with false.
        deliver(connection, stream.localID_, std::move(entry), !entries.empty(), completion);
        return;
    }
    connection.waiting[stream.localID_].push_back(std::move(completion));
}

void ProviderService::sendToStarter(Stream& stream, const Client& client, const std::vector<std::uint8_t>& packet,
                                    int fd) {
    // Looked up on the service thread at the time of sending, because the client may have left or
    // stopped the stream since the job was posted.
    auto it = connections_.find(client.id);
    if (it == connections_.end() || it->second->started.count(stream.localID_) == 0) {
        return;
    }
    // A lend that finds the socket full is lost: the client writes into its own memory instead,
    // and we copy. A withdrawal waits in the outbox, since it must not be missed.
    it->second->send(packet, fd);
}

// Turns the host's sequence number back into the client's own token. A number that is unknown,
// already reported or pushed out is ignored; one that belongs to another stream is ignored too,
// and its entry stays.
void ProviderService::scheduledOutput(Stream& stream, const ScheduledOutput& output) {
    auto it = outstanding_.find(output.sequenceNumber);
    if (it == outstanding_.end() || it->second.stream != stream.localID_) {
        return;
    }
    if (auto connection = it->second.connection.lock()) {
        connection->send(Writer(Type::scheduledOutput, 0)
                             .u32(stream.localID_)
                             .u64(it->second.token)
                             .u64(output.sequenceNumber)
                             .u64(output.hostTimeInNanoseconds)
                             .bytes());
    }
    // Erased even when the client has gone, so a sequence number is reported at most once.
    outstanding_.erase(it);
}

// Goes to every connected client, whether it started the stream or not, and carries only the
// address. A client that wants the new value has to ask with getProperty. Names that do not parse
// as a custom property are skipped.
void ProviderService::propertiesChanged(Stream& stream, const std::map<std::string, PropertyState>& properties) {
    for (const auto& [name, state] : properties) {
        const auto address = parseCustomPropertyName(name);
        if (!address) {
            continue;
        }
        const auto packet = Writer(Type::propertyChanged, 0)
                                .u32(stream.localID_)
                                .u32(address->selector)
                                .u32(address->scope)
                                .u32(address->element)
                                .bytes();
        for (auto& [id, connection] : connections_) {
            connection->send(packet);
        }
    }
}

// Offers one picture to each client that has the stream started. A client that cannot take it
// misses this sample, and the others are served regardless.
void ProviderService::sendSample(Stream& stream, const SampleBuffer& sample, std::uint64_t hostTime) {
    if (!sample.imageBuffer) {
        return;
    }
    for (auto& [id, connection] : connections_) {
        // The limit counts the client's pictures over all its streams. With eight outstanding it
        // is passed over until a sampleDone frees a place.
        if (connection->started.count(stream.localID_) == 0 ||
            connection->unacknowledged.size() >= kMaxUnacknowledgedSamples) {
            continue;
        }
        // Each client gets a delivery number of its own for the same picture, since each
        // acknowledges separately. Numbers used up by a failed send are not reused.
        const auto delivery = nextDelivery_++;
        const auto packet = Writer(Type::sample, 0)
                                .u32(stream.localID_)
                                .u64(delivery)
                                .u64(hostTime)
                                .geometry(sample.imageBuffer->geometry())
                                .bytes();
        // Remembered only when it really went. A picture that met a full socket will not be
        // acknowledged, and an entry for it would take up one of the client's places for good.
        if (connection->send(packet, sample.imageBuffer->fd()) == protocol::SendResult::sent) {
            connection->unacknowledged[delivery] = sample.imageBuffer;
        }
    }
}

// Reached from a read error, a closed socket or shutdown; the erase lets only the first call
// through. The caller must pass a pointer of its own, not the one stored in connections_, since
// that one is destroyed here.
void ProviderService::disconnect(const std::shared_ptr<ClientConnection>& connection) {
    if (connections_.erase(connection->client.id) == 0) {
        return;
    }
    connection->close();
    // As the platform does for a process that ends: every stream it started is stopped.
    const auto started = connection->started;
    // Cleared before the source is called, so the connection no longer counts as a starter while
    // the streams are being stopped.
    connection->started.clear();
    for (auto streamID : started) {
        auto [owner, stream] = findStream(streamID);
        if (stream) {
            --stream->startedClients_;
            stream->source().stopStream(nullptr);
        }
    }
    // The stream IDs are collected first because endWaiting erases from the map that this loop
    // walks.
    std::set<ObjectID> waitingStreams;
    for (const auto& [stream, completions] : connection->waiting) {
        waitingStreams.insert(stream);
    }
    for (auto stream : waitingStreams) {
        endWaiting(*connection, stream, "the client disconnected");
    }
    // The last references may go here, and their deleters then try to send released notices. The
    // connection is closed already, so those sends simply fail. No dropped notices are needed
    // either.
    connection->queued.clear();
    connection->unacknowledged.clear();
    // Last, after the streams were stopped and the requests answered, so the source hears of the
    // departure when nothing of this client is left.
    source_.disconnectClient(connection->client);
}

// ---- Stream, Device, Provider ----------------------------------------------------------------

Stream::Stream(std::string localizedName, std::string streamID, StreamDirection direction, StreamClockType clockType,
               StreamSource& source)
    : name_(std::move(localizedName)),
      id_(std::move(streamID)),
      direction_(direction),
      clockType_(clockType),
      source_(source) {}

// The count is a cheap early exit that saves a job when nobody watches; sendSample checks each
// client again on the service thread. The job holds its own copy of the sample until it runs.
void Stream::sendSampleBuffer(const SampleBuffer& sample, std::uint32_t, std::uint64_t hostTimeInNanoseconds) {
    // A client that starts meanwhile misses this one sample, as if it had started just after.
    if (startedClients_.load() == 0) {
        return;
    }
    if (auto service = service_.lock()) {
        service->post([this, sample, hostTimeInNanoseconds](ProviderService& s) {
            s.sendSample(*this, sample, hostTimeInNanoseconds);
        });
    }
}

// Offers a client memory to write its pictures into, known by `key` until withdrawMemory names it.
// The job holds the memory until the packet is sent; after that the receiver has its own duplicate
// of the descriptor.
void Stream::lendMemory(const Client& client, std::uint64_t key, std::shared_ptr<const PixelBuffer> memory) {
    if (!memory) {
        return;
    }
    if (auto service = service_.lock()) {
        service->post([this, client, key, memory = std::move(memory)](ProviderService& s) {
            const auto packet = Writer(Type::lend, 0).u32(localID_).u64(key).geometry(memory->geometry()).bytes();
            s.sendToStarter(*this, client, packet, memory->fd());
        });
    }
}

// Posted to the same queue as lendMemory, so a withdrawal made after a lend is also handled after
// it.
void Stream::withdrawMemory(const Client& client, std::uint64_t key) {
    if (auto service = service_.lock()) {
        service->post([this, client, key](ProviderService& s) {
            s.sendToStarter(*this, client, Writer(Type::withdraw, 0).u32(localID_).u64(key).bytes());
        });
    }
}

// The completion may run on the service thread, when a sample or an error is there for it, or
// right here on the caller's thread when the stream has no service.
void Stream::consumeSampleBuffer(const Client& client, ConsumeCompletion completion) {
    if (auto service = service_.lock()) {
        // mutable, so that the completion can be moved on into consume.
        service->post([this, client, completion = std::move(completion)](ProviderService& s) mutable {
            s.consume(*this, client, std::move(completion));
        });
        return;
    }
    completion(std::nullopt, 0, 0, false, Error{"the provider is not running"});
}

void Stream::notifyScheduledOutputChanged(const ScheduledOutput& output) {
    if (auto service = service_.lock()) {
        service->post([this, output](ProviderService& s) { s.scheduledOutput(*this, output); });
    }
}

// The properties are copied into the job, so the caller may change its map as soon as this
// returns.
void Stream::notifyPropertiesChanged(const std::map<std::string, PropertyState>& properties) {
    if (auto service = service_.lock()) {
        service->post([this, properties](ProviderService& s) { s.propertiesChanged(*this, properties); });
    }
}

Device::Device(std::string localizedName, std::string deviceID, std::optional<std::string> legacyDeviceID,
               DeviceSource& source)
    : name_(std::move(localizedName)),
      id_(std::move(deviceID)),
      legacyID_(std::move(legacyDeviceID)),
      source_(source) {}

// Refuses a null stream and one whose pointer or streamID the device already has, so clients can
// tell a device's streams apart by uid.
Result<void, Error> Device::addStream(const std::shared_ptr<Stream>& stream) {
    if (!stream) {
        return Failure{Error{"no stream"}};
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& existing : streams_) {
            if (existing == stream || existing->streamID() == stream->streamID()) {
                return Failure{Error{"the stream " + stream->streamID() + " was already added"}};
            }
        }
        streams_.push_back(stream);
    }
    // Done after mutex_ is released: registerDevice takes the registry lock first and this mutex
    // second, and nesting them the other way round here could deadlock. Without a service the
    // stream waits in streams_ until the device is added.
    if (auto service = service_.lock()) {
        service->registerStream(*this, stream);
    }
    return {};
}

// Returns a copy, so callers can go through the list without the lock while others add streams.
std::vector<std::shared_ptr<Stream>> Device::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// Must be made as a shared_ptr: the service passes out weak pointers to itself to devices, streams
// and handlers.
Provider::Provider(ProviderSource& source) : source_(source), service_(std::make_shared<ProviderService>(source)) {}

// Stops explicitly instead of leaving it to the service's destructor, since a running job may hold
// the service a little longer. The source, kept by plain reference, gets its stop and disconnect
// calls before the provider is gone.
Provider::~Provider() {
    stopService();
}

Result<void, Error> Provider::addDevice(const std::shared_ptr<Device>& device) {
    if (!device) {
        return Failure{Error{"no device"}};
    }
    // A service_ that still locks means that the device belongs to this provider or to another
    // live one. It is set when the device is registered.
    if (!device->service_.expired()) {
        return Failure{Error{"the device " + device->deviceID() + " was already added"}};
    }
    service_->registerDevice(device);
    return {};
}

Result<void, Error> Provider::startService(const std::string& name, const std::string& directory) {
    return service_->start(name, directory);
}

void Provider::stopService() {
    service_->shutdown();
}

} // namespace orvane::camdev
