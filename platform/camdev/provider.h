#pragma once
// The provider side of the camera device interface: a process publishes one provider with its
// devices and streams; clients (other processes of the same user) connect over a Unix
// SOCK_SEQPACKET socket in defaultDirectory(). Every call into the sources arrives on the
// provider's own service thread ("camdev.service"), one at a time.

#include "platform/base/result.h"
#include "platform/camdev/types.h"
#include "platform/dispatch/serial_queue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace orvane::camdev {

struct Error {
    std::string description;
};

// One connected client process.
struct Client {
    std::uint64_t id = 0;
    pid_t pid = 0;
    friend bool operator==(const Client& a, const Client& b) { return a.id == b.id; }
};

// Names of the standard properties.
namespace property {
inline const std::string providerManufacturer = "ProviderManufacturer";
inline const std::string deviceTransportType = "DeviceTransportType";
inline const std::string deviceModel = "DeviceModel";
inline const std::string streamActiveFormatIndex = "StreamActiveFormatIndex";
inline const std::string streamFrameDuration = "StreamFrameDuration";
inline const std::string streamSinkBufferQueueSize = "StreamSinkBufferQueueSize";
inline const std::string streamSinkBuffersRequiredForStartup = "StreamSinkBuffersRequiredForStartup";
} // namespace property

using PropertySet = std::set<std::string>;

// The value of a custom property.
struct PropertyState {
    std::variant<std::monostate, std::string, std::int64_t> value;
};

struct ProviderProperties {
    std::optional<std::string> manufacturer;
};

struct DeviceProperties {
    std::optional<std::uint32_t> transportType;
    std::optional<std::string> model;
};

struct StreamProperties {
    std::optional<std::int64_t> activeFormatIndex;
    std::optional<Time> frameDuration;
    std::optional<std::uint32_t> sinkBufferQueueSize;
    std::optional<std::uint32_t> sinkBuffersRequiredForStartup;
    std::map<std::string, PropertyState> custom;
};

struct StreamFormat {
    VideoFormatDescription formatDescription;
    Time maxFrameDuration;
    Time minFrameDuration;
    std::vector<Time> validFrameDurations;
};

struct ScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
};

enum class StreamDirection : std::uint32_t { source = 0, sink = 1 };
enum class StreamClockType : std::uint32_t { hostTime = 0 };

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual bool connectClient(const Client& client, Error* error) = 0;
    virtual void disconnectClient(const Client& client) = 0;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    virtual ProviderProperties providerProperties(const PropertySet& properties, Error* error) = 0;
    virtual bool setProviderProperties(const ProviderProperties& properties, Error* error) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    virtual DeviceProperties deviceProperties(const PropertySet& properties, Error* error) = 0;
    virtual bool setDeviceProperties(const DeviceProperties& properties, Error* error) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    [[nodiscard]] virtual std::vector<StreamFormat> formats() const = 0;
    [[nodiscard]] virtual PropertySet availableProperties() const = 0;
    virtual StreamProperties streamProperties(const PropertySet& properties, Error* error) = 0;
    virtual bool setStreamProperties(const StreamProperties& properties, Error* error) = 0;
    virtual bool authorizedToStartStream(const Client& client) = 0;
    virtual bool startStream(Error* error) = 0;
    virtual bool stopStream(Error* error) = 0;
};

class ProviderService;

class Stream {
public:
    // Called once, later, on the service thread: the next sample the client queued (or none,
    // with an error when none can come), its sequence number, discontinuity flags, whether more
    // are queued.
    using ConsumeCompletion =
        std::function<void(std::optional<SampleBuffer> sample, std::uint64_t sequenceNumber,
                           std::uint32_t discontinuity, bool hasMoreSamples, std::optional<Error> error)>;

    // `source` is not owned and must outlive the provider's service.
    Stream(std::string localizedName, std::string streamID, StreamDirection direction, StreamClockType clockType,
           StreamSource& source);

    [[nodiscard]] const std::string& localizedName() const { return name_; }
    [[nodiscard]] const std::string& streamID() const { return id_; }
    [[nodiscard]] StreamDirection direction() const { return direction_; }
    [[nodiscard]] StreamClockType clockType() const { return clockType_; }
    [[nodiscard]] StreamSource& source() const { return source_; }

    // Delivers the picture to every client that has this stream started. Never blocks; a client
    // that falls behind misses pictures.
    void sendSampleBuffer(const SampleBuffer& sample, std::uint32_t discontinuity, std::uint64_t hostTimeInNanoseconds);
    void consumeSampleBuffer(const Client& client, ConsumeCompletion completion);
    void notifyScheduledOutputChanged(const ScheduledOutput& output);
    // Lends `memory` to `client`, which has this (sink) stream started, to write its pictures
    // into: a picture it enqueues in that memory reaches our outputs without a copy. `key` names
    // the memory until withdrawMemory; the client may write into it again whenever we have
    // released the last picture it enqueued there. Nothing is sent to a client that does not have
    // the stream started.
    void lendMemory(const Client& client, std::uint64_t key, std::shared_ptr<const PixelBuffer> memory);
    void withdrawMemory(const Client& client, std::uint64_t key);
    void notifyPropertiesChanged(const std::map<std::string, PropertyState>& properties);

private:
    friend class ProviderService;
    std::string name_;
    std::string id_;
    StreamDirection direction_;
    StreamClockType clockType_;
    StreamSource& source_;
    ObjectID localID_ = 0;
    std::weak_ptr<ProviderService> service_;
    // Clients that have the stream started (changed on the service thread): a sample sent while
    // none has is not handed to the service thread at all, so it wakes no thread.
    std::atomic<int> startedClients_{0};
};

class Device {
public:
    Device(std::string localizedName, std::string deviceID, std::optional<std::string> legacyDeviceID,
           DeviceSource& source);

    // The stream list, in the order the streams were added, is what clients see in "stm#".
    Result<void, Error> addStream(const std::shared_ptr<Stream>& stream);

    [[nodiscard]] const std::string& localizedName() const { return name_; }
    [[nodiscard]] const std::string& deviceID() const { return id_; }
    [[nodiscard]] DeviceSource& source() const { return source_; }
    [[nodiscard]] std::vector<std::shared_ptr<Stream>> streams() const;

private:
    friend class ProviderService;
    friend class Provider;
    std::string name_;
    std::string id_;
    std::optional<std::string> legacyID_;
    DeviceSource& source_;
    ObjectID localID_ = 0;
    std::weak_ptr<ProviderService> service_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

class Provider {
public:
    // `source` is not owned and must outlive this provider.
    explicit Provider(ProviderSource& source);
    ~Provider();
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    Result<void, Error> addDevice(const std::shared_ptr<Device>& device);
    [[nodiscard]] ProviderSource& source() const { return source_; }

    // Publishes the provider as `name` in `directory`. Fails when the directory is not safe or a
    // live provider already serves that name. A stale socket of an ended provider is replaced.
    Result<void, Error> startService(const std::string& name, const std::string& directory = defaultDirectory());
    // Stops serving: no further calls into the sources start once this returns.
    void stopService();

private:
    ProviderSource& source_;
    std::shared_ptr<ProviderService> service_;
};

} // namespace orvane::camdev
