/*
 * Turns the provider sockets found in one directory into a single table of numbered objects, and
 * lets callers read properties, start streams, receive pictures and queue pictures for sink
 * streams. A call resolves the caller's global id to a connection plus that provider's own id,
 * sends a packet and blocks until the reply with the same tag arrives. Replies and events are read
 * by one loop per connection on the "camdev.client" queue, so a blocking call made on that queue
 * would wait for a reply nobody can read. Pictures travel as file descriptors and are held until
 * the receiving side reports it has finished with them.
 */
#include "platform/camdev/system.h"

#include "platform/camdev/outbox_flush.h"
#include "platform/camdev/protocol.h"

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <future>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace orvane::camdev {

namespace {

using protocol::Type;
using protocol::Value;
using protocol::ValueKind;
using protocol::Writer;

// The outcome of one request: a value is meaningful only when status is kStatusOK, and its kind
// says which member of it is filled.
struct Reply {
    Status status = kStatusOK;
    Value value;
};

// Slot for a request in flight. done without a reply means the connection closed while the caller
// waited.
struct PendingReply {
    std::optional<Reply> reply;
    bool done = false;
};

class SinkQueue;

// One picture sent to the provider, kept under its token until the provider releases it. The queue
// is referenced weakly, so dropping the queue does not depend on the provider's answer, while the
// picture itself stays held.
struct Hold {
    std::shared_ptr<const PixelBuffer> picture;
    std::weak_ptr<SinkQueue> queue;
    // Set by the first message that reports the picture as out of the queue, so that later
    // messages for the same token do not count it again.
    bool leftQueue = false;
};

} // namespace

// One connection to one provider. `mutex` guards everything but the descriptor watch, which
// only the System's thread touches.
struct ProviderConnection : std::enable_shared_from_this<ProviderConnection> {
    std::string path;
    // Borrowed from watch, which owns the descriptor and closes it; set to -1 on close.
    int fd = -1;
    std::unique_ptr<asio::posix::stream_descriptor> watch;

    std::mutex mutex;
    std::condition_variable replied;
    // Goes from true to false once, in System::Impl::close, and never back; a provider that
    // returns gets a new ProviderConnection.
    bool alive = true;
    std::uint32_t nextTag = 1;
    std::uint64_t nextToken = 1;
    std::map<std::uint32_t, PendingReply> pending;
    std::map<std::uint64_t, Hold> holds;
    // The newest queue opened on each sink stream (by the provider's id): lent memory goes there.
    std::map<ObjectID, std::weak_ptr<SinkQueue>> queues;

    protocol::Outbox outbox;
    std::mutex& outboxMutex() { return mutex; }
    // Reads alive and fd without locking, so the mutex must already be held.
    [[nodiscard]] int liveFd() const { return alive ? fd : -1; }

    // For callers that do not hold the mutex. It is not recursive, so code that already has it,
    // such as request, must use sendLocked.
    protocol::SendResult send(const std::vector<std::uint8_t>& packet, int passFd = -1) {
        std::lock_guard lock(mutex);
        return sendLocked(packet, passFd);
    }

    protocol::SendResult sendLocked(const std::vector<std::uint8_t>& packet, int passFd = -1) {
        if (!alive) {
            return protocol::SendResult::failed;
        }
        return sendThroughOutbox(*this, packet, passFd);
    }

    // Sends a packet and blocks until its reply, the timeout or the closing of the connection. An
    // empty result covers all failures alike; a caller that needs to tell a slow provider from a
    // gone one checks alive afterwards, as Impl::read does.
    std::optional<Reply> request(const Writer& writer, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        if (!alive) {
            return std::nullopt;
        }
        // Tag 0 is what the one-way messages here carry, so after 4294967295 the counter wraps to
        // 0 and is moved on to 1.
        if (nextTag == 0) {
            nextTag = 1;
        }
        const auto tag = nextTag++;
        auto packet = writer.bytes();
        // The writer was built with a placeholder tag; the real one overwrites the four bytes at
        // offset 4 of this copy of the packet.
        std::memcpy(packet.data() + 4, &tag, 4);
        // Registered before sending, and under the same lock handle() needs to deliver a reply, so
        // even an immediate answer finds its slot.
        pending[tag] = {};
        // A full socket counts as failure here too: the request is given up rather than retried.
        if (sendLocked(packet) != protocol::SendResult::sent) {
            pending.erase(tag);
            return std::nullopt;
        }
        // The wait releases the mutex, which lets the read loop store the reply. The predicate
        // looks at this tag only, because one condition variable serves all requests on the
        // connection.
        replied.wait_for(lock, timeout, [&] { return pending[tag].done; });
        auto result = std::move(pending[tag].reply);
        // Erased on timeout as well; a reply that comes later finds no slot and is ignored.
        pending.erase(tag);
        return result;
    }
};

namespace {

// The client's end of a sink stream: enqueue sends pictures out, while the read loop reports back
// through taken() and noticed(). It must be owned by a shared_ptr, since each hold refers back to
// it with weak_from_this.
class SinkQueue final : public BufferQueue, public std::enable_shared_from_this<SinkQueue> {
public:
    SinkQueue(std::weak_ptr<ProviderConnection> connection, ObjectID localStream, std::int32_t capacity)
        : connection_(std::move(connection)),
          stream_(localStream),
          capacity_(capacity) {}

    // Pictures sent but not yet reported as scheduled, dropped or released: after 5 enqueues and 3
    // such reports it is 2. The two counters are loaded separately, so under concurrent use the
    // result is a snapshot.
    [[nodiscard]] std::int32_t count() const override { return enqueued_.load() - taken_.load(); }
    // The number the provider gave when the queue was opened. enqueue does not compare count()
    // with it.
    [[nodiscard]] std::int32_t capacity() const override { return capacity_; }

    // Registers the picture, then sends its descriptor and geometry; the pixels are not copied
    // into the packet. The hold has to exist before the send, because the provider's release may
    // be handled before send returns.
    Status enqueue(SampleBuffer sample) override {
        auto connection = connection_.lock();
        if (!connection || !sample.imageBuffer) {
            return kStatusBadObject;
        }
        const auto& image = *sample.imageBuffer;
        std::uint64_t token;
        {
            std::lock_guard lock(connection->mutex);
            if (!connection->alive) {
                return kStatusBadObject;
            }
            token = connection->nextToken++;
            // Held until the provider says it no longer maps the picture: whoever owns the
            // memory must not reuse it before then.
            connection->holds[token] = Hold{sample.imageBuffer, weak_from_this(), false};
        }
        // Counted before sending for the same reason: a quick report would otherwise raise taken_
        // first and make count() negative.
        ++enqueued_;
        const auto packet = Writer(Type::enqueue, 0)
                                .u32(stream_)
                                .u64(token)
                                .u64(hostTimeNanoseconds(sample.timing.presentationTimeStamp))
                                .geometry(image.geometry())
                                .bytes();
        const auto sent = connection->send(packet, image.fd());
        if (sent != protocol::SendResult::sent) {
            // The provider never got this picture, so both the hold and the count are undone. If
            // the connection closed in the meantime the hold is already gone and the erase does
            // nothing.
            std::lock_guard lock(connection->mutex);
            connection->holds.erase(token);
            --enqueued_;
            // A provider that is only behind skips this picture; its connection stays.
            return sent == protocol::SendResult::wouldBlock ? kStatusBusy : kStatusNoProvider;
        }
        return kStatusOK;
    }

    void taken() { ++taken_; }

    // Hands over the waiting notices in order of arrival and leaves the list empty. The flag lets
    // a caller that polls often skip the mutex when nothing waits; a notice that lands just after
    // the check is returned by the next call.
    std::vector<LendNotice> takeLendNotices() override {
        if (!noticesWaiting_.load(std::memory_order_acquire)) {
            return {};
        }
        std::lock_guard lock(noticesMutex_);
        // Cleared under the mutex that noticed() holds while setting it, so a notice added
        // afterwards raises the flag again.
        noticesWaiting_ = false;
        return std::exchange(notices_, {});
    }

    // On the System's thread. A provider that floods us with lends gets only the newest ones.
    void noticed(LendNotice notice) {
        std::lock_guard lock(noticesMutex_);
        // Lends and withdrawals share the limit: with 64 waiting, the next notice pushes out the
        // oldest, whichever kind it is.
        if (notices_.size() >= kMaxNotices) {
            notices_.erase(notices_.begin());
        }
        notices_.push_back(std::move(notice));
        noticesWaiting_ = true;
    }

private:
    static constexpr std::size_t kMaxNotices = 64;
    std::mutex noticesMutex_;
    std::vector<LendNotice> notices_;
    std::atomic<bool> noticesWaiting_{false};

    std::weak_ptr<ProviderConnection> connection_;
    ObjectID stream_;
    std::int32_t capacity_;
    std::atomic<std::int32_t> enqueued_{0};
    std::atomic<std::int32_t> taken_{0};
};

struct Listener {
    ObjectID object = 0;
    PropertyAddress address;
    std::shared_ptr<dispatch::Executor> executor;
    std::function<void()> handler;
};

struct SampleHandler {
    std::shared_ptr<dispatch::Executor> executor;
    std::function<void(ReceivedSample)> handler;
};

// Where a global id leads. The weak reference keeps the object table from prolonging the life of a
// closed connection.
struct ObjectEntry {
    std::weak_ptr<ProviderConnection> connection;
    ObjectID local = 0;
};

} // namespace

// Holds the tables that all connections share. It is owned by a shared_ptr so that read loops can
// refer to it weakly and stop when it is gone.
class System::Impl : public std::enable_shared_from_this<System::Impl> {
public:
    Impl(std::string directory, std::chrono::milliseconds timeout)
        : directory_(std::move(directory)),
          timeout_(timeout) {}

    // Declared ahead of the tables, hence destroyed after them: the watches inside the connections
    // are bound to this queue's context.
    dispatch::SerialQueue io{"camdev.client"};

    // Closes the connections on the queue's own thread and waits for that, which makes the
    // captures by reference valid. Calling it from that thread would deadlock, because the posted
    // task could never start.
    void shutdown() {
        std::promise<void> done;
        io.post([&] {
            std::lock_guard lock(mutex_);
            for (auto& [path, connection] : connections_) {
                close(*connection);
            }
            connections_.clear();
            done.set_value();
        });
        done.get_future().wait();
    }

    // ---- object table ----
    ObjectID globalFor(const std::shared_ptr<ProviderConnection>& connection, ObjectID local) {
        std::lock_guard lock(mutex_);
        auto& locals = localToGlobal_[connection.get()];
        auto it = locals.find(local);
        if (it != locals.end()) {
            return it->second;
        }
        const ObjectID global = nextObject_++;
        locals[local] = global;
        objects_[global] = ObjectEntry{connection, local};
        return global;
    }

    // The reverse of globalFor; yields a null connection when the id is unknown or its provider
    // has gone. The connection can still close right after this returns, which is why request and
    // sendLocked check alive again.
    std::pair<std::shared_ptr<ProviderConnection>, ObjectID> resolve(ObjectID global) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(global);
        if (it == objects_.end()) {
            return {nullptr, 0};
        }
        auto connection = it->second.connection.lock();
        if (!connection) {
            return {nullptr, 0};
        }
        std::lock_guard connectionLock(connection->mutex);
        if (!connection->alive) {
            return {nullptr, 0};
        }
        return {connection, it->second.local};
    }

    // ---- providers ----
    std::vector<std::shared_ptr<ProviderConnection>> liveProviders() {
        refresh();
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<ProviderConnection>> result;
        for (auto& [path, connection] : connections_) {
            result.push_back(connection);
        }
        return result;
    }

    // Fetches a property, translating any object ids in the answer from the provider's numbers to
    // global ones. The system object is answered here by joining the device lists of the
    // providers, in order of socket path; any other object is one request to its owner. After a
    // failure, out may hold a partial list.
    Status read(ObjectID object, const PropertyAddress& address, Reply& out) {
        if (object == kSystemObject) {
            if (address.selector != selector::devices) {
                return kStatusUnknownProperty;
            }
            out.value.kind = ValueKind::objectList;
            for (auto& connection : liveProviders()) {
                // Object 0 addresses the provider itself, here asked for its own devices.
                auto reply = connection->request(
                    Writer(Type::getProperty, 1).u32(0).u32(address.selector).u32(address.scope).u32(address.element),
                    timeout_);
                if (!reply) {
                    // A provider that is there but did not answer in time (stopped, stuck) may
                    // well serve devices: the list cannot be told now. One that went away is
                    // simply not in it.
                    std::lock_guard connectionLock(connection->mutex);
                    if (connection->alive) {
                        return kStatusNoProvider;
                    }
                    continue;
                }
                // A provider that answers with an error or another kind of value adds no devices
                // but does not spoil the list for the others.
                if (reply->status != kStatusOK || reply->value.kind != ValueKind::objectList) {
                    continue;
                }
                for (auto local : reply->value.numbers) {
                    out.value.numbers.push_back(globalFor(connection, local));
                }
            }
            return kStatusOK;
        }
        auto [connection, local] = resolve(object);
        if (!connection) {
            return kStatusBadObject;
        }
        auto reply = connection->request(
            Writer(Type::getProperty, 1).u32(local).u32(address.selector).u32(address.scope).u32(address.element),
            timeout_);
        if (!reply) {
            return kStatusNoProvider;
        }
        if (reply->status != kStatusOK) {
            return reply->status;
        }
        out = std::move(*reply);
        if (out.value.kind == ValueKind::objectList) {
            for (auto& id : out.value.numbers) {
                id = globalFor(connection, id);
            }
        }
        return kStatusOK;
    }

    // Parks a string and returns a handle for it, since a property buffer carries only fixed-size
    // data. The string stays in the table until releaseText. Handles start at 1, which leaves 0 to
    // mean no text.
    TextRef storeText(std::string text) {
        std::lock_guard lock(mutex_);
        const auto ref = nextText_++;
        texts_[ref] = std::move(text);
        return ref;
    }
    std::optional<std::string> copyText(TextRef ref) {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(ref);
        return it == texts_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void releaseText(TextRef ref) {
        std::lock_guard lock(mutex_);
        texts_.erase(ref);
    }

    ListenerID addListener(Listener listener) {
        std::lock_guard lock(mutex_);
        const auto id = nextListener_++;
        listeners_[id] = std::move(listener);
        return id;
    }
    // The id alone is not enough: object and address must match those given at registration, or
    // nothing is removed. A handler that the read loop has already copied or posted can still run
    // after this returns.
    bool removeListener(ObjectID object, const PropertyAddress& address, ListenerID id) {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(id);
        if (it == listeners_.end() || it->second.object != object || !(it->second.address == address)) {
            return false;
        }
        listeners_.erase(it);
        return true;
    }
    // A stream has at most one handler: a new one replaces the old, an empty one removes it.
    // Pictures already posted still go to the handler that was set when they arrived.
    void setSampleHandler(ObjectID stream, SampleHandler handler) {
        std::lock_guard lock(mutex_);
        if (handler.handler) {
            sampleHandlers_[stream] = std::move(handler);
        } else {
            sampleHandlers_.erase(stream);
        }
    }

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    void refresh();
    std::shared_ptr<ProviderConnection> connect(const std::string& path);
    void readLoop(const std::shared_ptr<ProviderConnection>& connection);
    void handle(const std::shared_ptr<ProviderConnection>& connection, protocol::Message& message);
    void close(ProviderConnection& connection);

    std::string directory_;
    std::chrono::milliseconds timeout_;

    // Guards all the tables below. Where both are needed, it is taken before a connection's mutex;
    // taking them the other way round could deadlock. It must not be held while waiting for the
    // queue's thread or for a reply.
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ProviderConnection>> connections_;
    // Grouped by connection, because a local id means something only within its provider.
    std::map<const ProviderConnection*, std::map<ObjectID, ObjectID>> localToGlobal_;
    std::map<ObjectID, ObjectEntry> objects_;
    ObjectID nextObject_ = kSystemObject + 1;
    std::map<TextRef, std::string> texts_;
    TextRef nextText_ = 1;
    std::map<ListenerID, Listener> listeners_;
    ListenerID nextListener_ = 1;
    std::map<ObjectID, SampleHandler> sampleHandlers_;
};

// Brings connections_ in line with the sockets now in the directory: drops dead and unlisted
// connections, then connects to paths that have none. A path that cannot be connected stays
// missing, so it is tried again at the next refresh.
void System::Impl::refresh() {
    std::vector<std::string> paths;
    DIR* dir = protocol::prepareDirectory(directory_) ? ::opendir(directory_.c_str()) : nullptr;
    if (dir == nullptr) {
        // Out of descriptors, or the folder is unusable: that says nothing about the providers,
        // so the live connections stay rather than being dropped and opened anew.
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [](const auto& entry) {
            std::lock_guard connectionLock(entry.second->mutex);
            return !entry.second->alive;
        });
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test leaves out a file called just ".sock", which has no name in front of the
        // suffix.
        if (name.size() > 5 && name.ends_with(".sock")) {
            paths.push_back(directory_ + "/" + name);
        }
    }
    ::closedir(dir);
    // Sorted for the binary search below, which gives wrong answers on unsorted input.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> missing;
    // Collected here and closed after the loop, because close takes the connection's mutex, which
    // the loop is holding.
    std::vector<std::shared_ptr<ProviderConnection>> unlisted;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            std::lock_guard connectionLock(it->second->mutex);
            const bool listed = std::binary_search(paths.begin(), paths.end(), it->first);
            if (it->second->alive && listed) {
                ++it;
                continue;
            }
            if (it->second->alive) {
                unlisted.push_back(it->second);
            }
            it = connections_.erase(it);
        }
        for (const auto& path : paths) {
            if (connections_.count(path) == 0) {
                missing.push_back(path);
            }
        }
    }
    // A provider whose socket left the folder is gone or replaced; its read loop would otherwise
    // keep the socket open for good.
    for (const auto& connection : unlisted) {
        close(*connection);
    }
    // Done without mutex_: connect waits for the queue's thread, and that thread may itself be
    // waiting for mutex_ in handle().
    for (const auto& path : missing) {
        if (auto connection = connect(path)) {
            std::lock_guard lock(mutex_);
            connections_[path] = connection;
        }
    }
}

// Opens one provider socket and returns with its read loop armed, so the first request can be
// answered. Returns null if the path is too long, nobody accepts or the peer is another user's
// process. It must not run on the queue's thread, which it waits for.
std::shared_ptr<ProviderConnection> System::Impl::connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must stay below the array's to leave room for the terminating zero, which the
    // zeroed struct supplies. With Linux's 108 bytes, a path of 107 characters fits and one of 108
    // does not.
    if (path.size() >= sizeof(address.sun_path)) {
        return nullptr;
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    // Non-blocking, because the read loop drains the socket until it would block; a blocking
    // receive would stall the other connections on the same thread.
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A socket whose provider has ended refuses the connection: stale, skipped.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return nullptr;
    }
    if (protocol::peerUid(fd.get()) != static_cast<long>(::geteuid())) {
        return nullptr;
    }
    auto connection = std::make_shared<ProviderConnection>();
    connection->path = path;
    connection->fd = fd.get();
    std::promise<void> ready;
    // Ownership of the descriptor passes to the watch here. The captures by reference hold because
    // the wait below outlasts the task.
    io.post([&, raw = fd.release()] {
        connection->watch = std::make_unique<asio::posix::stream_descriptor>(io.context(), raw);
        readLoop(connection);
        ready.set_value();
    });
    ready.get_future().wait();
    return connection;
}

// Ends a connection and frees all that waits on it. It may be called repeatedly, for instance by
// the cancelled wait after a deliberate close; only the first call has an effect.
void System::Impl::close(ProviderConnection& connection) {
    std::map<std::uint64_t, Hold> holds;
    {
        std::lock_guard lock(connection.mutex);
        if (!connection.alive) {
            return;
        }
        connection.alive = false;
        if (connection.watch) {
            std::error_code ignored;
            // Closes the descriptor and cancels the pending wait, whose handler then runs with an
            // error and lets go of its reference to the connection.
            connection.watch->close(ignored);
        }
        connection.fd = -1;
        // Marked done with no reply, so the blocked requests return empty at once instead of
        // sitting out their timeout.
        for (auto& [tag, pending] : connection.pending) {
            pending.done = true;
        }
        // Moved out so that the pictures are released after the mutex is dropped, whatever their
        // destruction sets off.
        holds = std::move(connection.holds);
        connection.holds.clear();
    }
    connection.replied.notify_all();
    // The provider's mappings went with its connection: the pictures are free again.
    holds.clear();
}

// Waits for the socket to become readable, handles the messages that are there, then arms itself
// again, since each async_wait fires only once. The handler keeps the connection alive but holds
// Impl weakly, so a pending wait does not keep Impl in memory.
void System::Impl::readLoop(const std::shared_ptr<ProviderConnection>& connection) {
    connection->watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [weak = weak_from_this(), connection](const std::error_code& error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (error) {
            self->close(*connection);
            return;
        }
        for (;;) {
            int fd;
            {
                // Checked anew for each message, as the connection can be closed between two of
                // them.
                std::lock_guard lock(connection->mutex);
                if (!connection->alive) {
                    return;
                }
                fd = connection->fd;
            }
            protocol::Message message;
            const auto result = protocol::receive(fd, message);
            if (result == protocol::ReceiveResult::wouldBlock) {
                break;
            }
            if (result == protocol::ReceiveResult::closed) {
                self->close(*connection);
                return;
            }
            if (result == protocol::ReceiveResult::message) {
                self->handle(connection, message);
            }
        }
        self->readLoop(connection);
    });
}

// Acts on one incoming message, on the queue's thread. Each case reads its fields in wire order
// and then asks complete() whether the body matched; apart from a reply, a malformed message is
// ignored.
void System::Impl::handle(const std::shared_ptr<ProviderConnection>& connection, protocol::Message& message) {
    auto body = message.body();
    switch (message.type) {
    case Type::reply: {
        Reply reply;
        reply.status = static_cast<Status>(body.u32());
        reply.value = body.value();
        // A reply never carries a descriptor. A malformed one still completes the request, with
        // kStatusBadMessage, so the caller does not wait for the timeout.
        if (!body.complete() || message.fd) {
            reply = Reply{kStatusBadMessage, {}};
        }
        {
            std::lock_guard lock(connection->mutex);
            auto it = connection->pending.find(message.tag);
            if (it == connection->pending.end()) {
                return;
            }
            it->second.reply = std::move(reply);
            it->second.done = true;
        }
        // Wakes all waiters because several requests may share the condition variable; notify_one
        // could pick one whose tag has no reply yet.
        connection->replied.notify_all();
        return;
    }
    case Type::propertyChanged: {
        const ObjectID local = body.u32();
        // The braces matter: they guarantee that the three reads run left to right, which a call's
        // parentheses would not.
        const PropertyAddress address{body.u32(), body.u32(), body.u32()};
        if (!body.complete()) {
            return;
        }
        const auto object = globalFor(connection, local);
        // Copied under the lock and posted without it, so a listener that adds or removes
        // listeners does not meet a held mutex_.
        std::vector<std::pair<std::shared_ptr<dispatch::Executor>, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, listener] : listeners_) {
                if (listener.object == object && listener.address == address) {
                    due.emplace_back(listener.executor, listener.handler);
                }
            }
        }
        for (auto& [executor, handler] : due) {
            executor->post(handler);
        }
        return;
    }
    case Type::sample: {
        const ObjectID local = body.u32();
        const auto delivery = body.u64();
        const auto hostTime = body.u64();
        const auto geometry = body.geometry();
        if (!body.complete()) {
            return;
        }
        // Built up front because two paths need it: the early return below and the deleter of the
        // delivered picture.
        const auto done = Writer(Type::sampleDone, 0).u64(delivery).bytes();
        auto picture = Picture::adopt(std::move(message.fd), geometry);
        const auto stream = globalFor(connection, local);
        SampleHandler handler;
        {
            std::lock_guard lock(mutex_);
            auto it = sampleHandlers_.find(stream);
            if (it != sampleHandlers_.end()) {
                handler = it->second;
            }
        }
        // With nobody to take the picture, the delivery is acknowledged at once so that the
        // provider is not left waiting for it.
        if (!picture || !handler.handler) {
            connection->send(done);
            return;
        }
        // Wraps the picture so that dropping the last reference, on whichever thread that happens,
        // lets go of the memory first and then sends sampleDone. The connection is held weakly: a
        // picture kept for long does not keep it alive, and after it has closed nothing is sent.
        std::shared_ptr<const Picture> shared(
            picture.get(), [picture, weak = std::weak_ptr(connection), done](const Picture*) mutable {
                picture.reset();
                if (auto c = weak.lock()) {
                    c->send(done);
                }
            });
        // If the executor discards the task without running it, destroying the captured sample
        // still sends the acknowledgement.
        handler.executor->post(
            [handler = handler.handler, sample = ReceivedSample{std::move(shared), hostTime}] { handler(sample); });
        return;
    }
    case Type::lend:
    case Type::withdraw: {
        const ObjectID local = body.u32();
        LendNotice notice;
        notice.key = body.u64();
        // Both messages start with stream and key; geometry and descriptor follow only in a lend.
        // Moving the descriptor out leaves message.fd set only for a withdrawal that wrongly
        // carries one.
        if (message.type == Type::lend) {
            notice.geometry = body.geometry();
            notice.memory = std::move(message.fd);
        }
        // A lend without memory or a withdrawal with some is malformed.
        if (!body.complete() || (message.type == Type::lend) != bool(notice.memory) || message.fd) {
            return;
        }
        std::shared_ptr<SinkQueue> queue;
        {
            std::lock_guard lock(connection->mutex);
            auto it = connection->queues.find(local);
            if (it != connection->queues.end()) {
                queue = it->second.lock();
            }
        }
        // Without an open queue the notice is dropped, along with the descriptor it owns.
        if (queue) {
            queue->noticed(std::move(notice));
        }
        return;
    }
    // Three reports on an enqueued picture, with different layouts around the token: released has
    // no stream id, and scheduledOutput has two further numbers. Those are read and discarded only
    // so that complete() can hold.
    case Type::scheduledOutput:
    case Type::dropped:
    case Type::released: {
        if (message.type != Type::released) {
            body.u32();
        }
        const auto token = body.u64();
        if (message.type == Type::scheduledOutput) {
            body.u64();
            body.u64();
        }
        if (!body.complete()) {
            return;
        }
        // Declared outside the locked block so that the picture is let go after the mutex is
        // released.
        std::shared_ptr<const PixelBuffer> freed;
        std::shared_ptr<SinkQueue> queue;
        {
            std::lock_guard lock(connection->mutex);
            auto it = connection->holds.find(token);
            if (it == connection->holds.end()) {
                return;
            }
            // Only the first report counts the picture as taken. For token 7, scheduledOutput
            // raises taken_ by one and a later released merely frees the picture; if released
            // comes first, it does both.
            if (!it->second.leftQueue) {
                it->second.leftQueue = true;
                queue = it->second.queue.lock();
            }
            // The other two reports leave the hold in place, because the provider may still have
            // the picture mapped.
            if (message.type == Type::released) {
                freed = std::move(it->second.picture);
                connection->holds.erase(it);
            }
        }
        if (queue) {
            queue->taken();
        }
        return;
    }
    default:
        return;
    }
}

// ---- System ---------------------------------------------------------------------------------

System::System(std::string directory, std::chrono::milliseconds requestTimeout)
    : impl_(std::make_shared<Impl>(std::move(directory), requestTimeout)) {}

System::~System() {
    impl_->shutdown();
}

// Finds the size by fetching the whole value, so it costs the same round trip as getPropertyData.
// Text counts as the size of its handle, not its length; a list of 3 ids gives 12.
Status System::getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& dataSize) {
    dataSize = 0;
    Reply reply;
    const auto status = impl_->read(object, address, reply);
    if (status != kStatusOK) {
        return status;
    }
    switch (reply.value.kind) {
    case ValueKind::text:
        dataSize = sizeof(TextRef);
        break;
    case ValueKind::objectList:
    case ValueKind::u32:
        dataSize = static_cast<std::uint32_t>(reply.value.numbers.size() * 4);
        break;
    case ValueKind::blob:
        dataSize = static_cast<std::uint32_t>(reply.value.blob.size());
        break;
    case ValueKind::none:
        break;
    }
    return kStatusOK;
}

// Copies a property into the caller's buffer and sets dataUsed to the bytes written. Lists and
// blobs are cut to fit without an error, whereas a text handle or a number that does not fit gives
// kStatusBadPropertySize. A property without a value succeeds with dataUsed 0.
Status System::getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t dataSize,
                               std::uint32_t& dataUsed, void* data) {
    dataUsed = 0;
    Reply reply;
    const auto status = impl_->read(object, address, reply);
    if (status != kStatusOK) {
        return status;
    }
    auto* out = static_cast<std::uint8_t*>(data);
    switch (reply.value.kind) {
    case ValueKind::text: {
        // Checked before the text is stored, so a failed call leaves no entry that nobody could
        // release. On success the caller has to release the handle.
        if (dataSize < sizeof(TextRef)) {
            return kStatusBadPropertySize;
        }
        const TextRef ref = impl_->storeText(std::move(reply.value.text));
        std::memcpy(out, &ref, sizeof(ref));
        dataUsed = sizeof(ref);
        return kStatusOK;
    }
    case ValueKind::u32:
        if (dataSize < 4) {
            return kStatusBadPropertySize;
        }
        [[fallthrough]];
    case ValueKind::objectList: {
        // Whole entries only: a 10-byte buffer has room for 2 ids, and dataUsed becomes 8.
        const auto count = std::min<std::size_t>(reply.value.numbers.size(), dataSize / 4);
        if (count > 0) { // an empty list's data() may be null, which memcpy must never get
            std::memcpy(out, reply.value.numbers.data(), count * 4);
        }
        dataUsed = static_cast<std::uint32_t>(count * 4);
        return kStatusOK;
    }
    case ValueKind::blob: {
        const auto count = std::min<std::size_t>(reply.value.blob.size(), dataSize);
        if (count > 0) {
            std::memcpy(out, reply.value.blob.data(), count);
        }
        dataUsed = static_cast<std::uint32_t>(count);
        return kStatusOK;
    }
    case ValueKind::none:
        return kStatusOK;
    }
    return kStatusOK;
}

std::optional<std::string> System::copyText(TextRef text) {
    return impl_->copyText(text);
}

void System::releaseText(TextRef text) {
    impl_->releaseText(text);
}

// Asks the provider to open the sink stream and wraps the capacity it answers with in a queue. The
// caller owns that queue; the connection remembers it only weakly.
Status System::copyBufferQueue(ObjectID stream, std::shared_ptr<BufferQueue>& queue) {
    queue.reset();
    auto [connection, local] = impl_->resolve(stream);
    if (!connection) {
        return kStatusBadObject;
    }
    auto reply = connection->request(Writer(Type::openQueue, 1).u32(local), impl_->timeout());
    if (!reply) {
        return kStatusNoProvider;
    }
    if (reply->status != kStatusOK) {
        return reply->status;
    }
    if (reply->value.kind != ValueKind::u32) {
        return kStatusBadMessage;
    }
    auto opened =
        std::make_shared<SinkQueue>(connection, local, static_cast<std::int32_t>(reply->value.numbers.front()));
    {
        std::lock_guard lock(connection->mutex);
        // Replaces an earlier queue of the same stream: lend notices now go to the new one, while
        // reports on pictures sent through the old one still reach it through their holds.
        connection->queues[local] = opened;
    }
    queue = std::move(opened);
    return kStatusOK;
}

namespace {
Status streamRequest(System::Impl& impl, Type type, ObjectID device, ObjectID stream,
                     const std::pair<std::shared_ptr<ProviderConnection>, ObjectID>& d,
                     const std::pair<std::shared_ptr<ProviderConnection>, ObjectID>& s,
                     std::chrono::milliseconds timeout) {
    (void)impl;
    (void)device;
    (void)stream;
    // Both objects must belong to the same connection, since the packet carries two local ids that
    // one provider has to understand. A device of one provider with a stream of another gives
    // kStatusBadObject.
    if (!d.first || !s.first || d.first != s.first) {
        return kStatusBadObject;
    }
    auto reply = d.first->request(Writer(type, 1).u32(d.second).u32(s.second), timeout);
    return reply ? reply->status : kStatusNoProvider;
}
} // namespace

Status System::startStream(ObjectID device, ObjectID stream) {
    return streamRequest(*impl_, Type::startStream, device, stream, impl_->resolve(device), impl_->resolve(stream),
                         impl_->timeout());
}

Status System::stopStream(ObjectID device, ObjectID stream) {
    return streamRequest(*impl_, Type::stopStream, device, stream, impl_->resolve(device), impl_->resolve(stream),
                         impl_->timeout());
}

// Registers a handler that is posted to the executor when the provider reports a change of exactly
// this address on this object. The id stays 0 on failure. kSystemObject is refused, as it never
// gets an entry in the object table.
Status System::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                   std::shared_ptr<dispatch::Executor> executor, std::function<void()> listener,
                                   ListenerID& id) {
    id = 0;
    if (!executor || !listener) {
        return kStatusIllegalOperation;
    }
    if (!impl_->resolve(object).first) {
        return kStatusBadObject;
    }
    id = impl_->addListener(Listener{object, address, std::move(executor), std::move(listener)});
    return kStatusOK;
}

Status System::removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) {
    // Removed before the object is checked, so the entry goes away even if the provider has gone;
    // kStatusBadObject then describes the object, not a failed removal.
    if (!impl_->removeListener(object, address, id)) {
        return kStatusUnknownProperty;
    }
    return impl_->resolve(object).first ? kStatusOK : kStatusBadObject;
}

Status System::setSampleHandler(ObjectID stream, std::shared_ptr<dispatch::Executor> executor,
                                std::function<void(ReceivedSample)> handler) {
    if (!impl_->resolve(stream).first) {
        return kStatusBadObject;
    }
    // An executor is required only along with a handler; an empty handler, which clears the
    // current one, does without.
    if (handler && !executor) {
        return kStatusIllegalOperation;
    }
    impl_->setSampleHandler(stream, SampleHandler{std::move(executor), std::move(handler)});
    return kStatusOK;
}

std::optional<std::string> System::readText(ObjectID object, std::uint32_t selector) {
    std::uint32_t used = 0;
    TextRef ref = 0;
    // ref is still 0 when the property exists but has no value, which counts as no text.
    if (getPropertyData(object, PropertyAddress{selector}, sizeof(ref), used, &ref) != kStatusOK || ref == 0) {
        return std::nullopt;
    }
    auto text = copyText(ref);
    // The handle never leaves this method, so it is released here and nothing remains in the
    // table.
    releaseText(ref);
    return text;
}

// Reads twice, first for the size and then for the data, and the list may change in between. If it
// shrinks from 3 ids to 2, used is 8 and the vector is cut to 2; if it grows, the extra ids are
// left out.
std::vector<ObjectID> System::readList(ObjectID object, std::uint32_t selector) {
    std::uint32_t size = 0;
    if (getPropertyDataSize(object, PropertyAddress{selector}, size) != kStatusOK || size == 0) {
        return {};
    }
    std::vector<ObjectID> ids(size / 4);
    std::uint32_t used = 0;
    if (getPropertyData(object, PropertyAddress{selector}, static_cast<std::uint32_t>(ids.size() * 4), used,
                        ids.data()) != kStatusOK) {
        return {};
    }
    ids.resize(used / 4);
    return ids;
}

} // namespace orvane::camdev
