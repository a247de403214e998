#include "host/audio/pipewire_microphone.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "host/audio/packet_timeline.h"

namespace orvane::audio {
namespace {

void initPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One plain format: F32 mono at 48 kHz, what the playout buffer makes. The stream's adapter
// converts for consumers that want another.
const spa_pod* buildEnumFormat(spa_pod_builder* b) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_audio);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(b, SPA_FORMAT_AUDIO_format, 0);
    spa_pod_builder_id(b, SPA_AUDIO_FORMAT_F32);
    spa_pod_builder_prop(b, SPA_FORMAT_AUDIO_rate, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(kSampleRate));
    spa_pod_builder_prop(b, SPA_FORMAT_AUDIO_channels, 0);
    spa_pod_builder_int(b, 1);
    spa_pod_builder_prop(b, SPA_FORMAT_AUDIO_position, 0);
    const std::uint32_t position = SPA_AUDIO_CHANNEL_MONO;
    spa_pod_builder_array(b, sizeof position, SPA_TYPE_Id, 1, &position);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

// pw_core_add_listener() is a macro around a GNU statement expression, which clang's pedantic
// warnings (the fuzz build) refuse in our code.
void addCoreListener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data) {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
    pw_core_add_listener(core, hook, events, data);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};

} // namespace

struct PipeWireMicrophone::Impl {
    Impl(MicrophoneFeed& f, PipeWireMicrophoneOptions opts) : feed(f), options(std::move(opts)) {}
    ~Impl() { teardown(); }

    MicrophoneFeed& feed;
    const PipeWireMicrophoneOptions options;

    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop;
    std::unique_ptr<pw_context, ContextDeleter> context;
    std::unique_ptr<pw_core, CoreDeleter> core;
    std::unique_ptr<pw_proxy, ProxyDeleter> clock;
    std::unique_ptr<pw_stream, StreamDeleter> stream;
    spa_hook coreListener{};
    spa_hook streamListener{};
    bool coreListening = false;
    bool streamListening = false;
    bool loopRunning = false;

    std::atomic<bool> connected{false};
    std::atomic<bool> recording{false};
    std::atomic<std::uint32_t> nodeId{SPA_ID_INVALID};

    // Loop thread only (or start() while holding the loop lock).
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    std::string failure;

    // Empty when the node is registered, else why not.
    std::string start();
    void teardown();
    void setRecording(bool now);

    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onProcess(void* data);

    static const pw_core_events coreEvents;
    static const pw_stream_events streamEvents;
};

const pw_core_events PipeWireMicrophone::Impl::coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &Impl::onCoreError;
    return events;
}();

const pw_stream_events PipeWireMicrophone::Impl::streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Impl::onStateChanged;
    events.process = &Impl::onProcess;
    return events;
}();

void PipeWireMicrophone::Impl::setRecording(bool now) {
    if (recording.exchange(now) != now)
        feed.recordingChanged(now);
}

void PipeWireMicrophone::Impl::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<Impl*>(data);
    if (id != PW_ID_CORE)
        return; // errors about single objects reach the stream's own state
    impl->failure = std::string("PipeWireのエラー（") + (message ? message : std::strerror(-res)) + "）";
    impl->connected = false;
    impl->setRecording(false);
    pw_thread_loop_signal(impl->loop.get(), false);
}

// A consumer that links to the node and starts makes the stream STREAMING; when the last one
// leaves, the node is suspended and the stream goes back to PAUSED.
void PipeWireMicrophone::Impl::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* impl = static_cast<Impl*>(data);
    impl->state = state;
    if (state == PW_STREAM_STATE_ERROR)
        impl->failure = std::string("PipeWireのストリームのエラー（") + (error ? error : "不明") + "）";
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        impl->nodeId = pw_stream_get_node_id(impl->stream.get());
    impl->setRecording(state == PW_STREAM_STATE_STREAMING);
    pw_thread_loop_signal(impl->loop.get(), false);
}

// PipeWire's real-time data thread, once per cycle of the graph while a consumer records.
void PipeWireMicrophone::Impl::onProcess(void* data) {
    auto* impl = static_cast<Impl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(impl->stream.get());
    if (buffer == nullptr)
        return;
    spa_buffer* spaBuffer = buffer->buffer;
    if (spaBuffer->n_datas < 1 || spaBuffer->datas[0].data == nullptr) {
        pw_stream_queue_buffer(impl->stream.get(), buffer);
        return;
    }
    spa_data& plane = spaBuffer->datas[0];
    std::uint64_t frames = plane.maxsize / sizeof(float);
    // The graph says how much this cycle takes; older graphs leave it 0 and take a whole buffer.
    if (buffer->requested != 0)
        frames = std::min(frames, buffer->requested);
    impl->feed.fill(std::span<float>(static_cast<float*>(plane.data), static_cast<std::size_t>(frames)));
    plane.chunk->offset = 0;
    plane.chunk->stride = sizeof(float);
    plane.chunk->size = static_cast<std::uint32_t>(frames * sizeof(float));
    plane.chunk->flags = 0;
    pw_stream_queue_buffer(impl->stream.get(), buffer);
}

std::string PipeWireMicrophone::Impl::start() {
    initPipeWireOnce();
    loop.reset(pw_thread_loop_new("pellix.mic", nullptr));
    if (!loop)
        return "PipeWireのスレッドループを作れません";
    pw_loop* pwLoop = pw_thread_loop_get_loop(loop.get());
    context.reset(pw_context_new(pwLoop, nullptr, 0));
    if (!context)
        return std::string("PipeWireのコンテキストを作れません（") + std::strerror(errno) + "）";

    pw_properties* coreProps = nullptr;
    if (!options.remote.empty())
        coreProps = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote.c_str(), nullptr);
    core.reset(pw_context_connect(context.get(), coreProps, 0));
    if (!core)
        return std::string("PipeWireのデーモンにつながりません（") + std::strerror(errno) + "）";
    connected = true;
    addCoreListener(core.get(), &coreListener, &coreEvents, this);
    coreListening = true;

    // The node's own clock. A node that only wants a driver gets whichever driver is running when
    // an app links to it; without a running sound card that is any running driver, and when an
    // app has the camera open it is the camera's node, which wakes the graph 30 times a second:
    // the microphone would play a sixth of real time. So the node comes with a timer driver of
    // its own (PipeWire's, as its dummy driver is made) in a group of their own. Its priority is
    // the lowest: when an app links the microphone to a sound card in one graph, the card's
    // clock drives, and the playout follows it as it follows this one. Should the daemon refuse
    // to make it, the node still plays, on whatever driver it gets.
    const std::string group = options.nodeName + ".clock";
    pw_properties* clockProps =
        pw_properties_new("factory.name", "support.node.driver", PW_KEY_NODE_NAME, group.c_str(), PW_KEY_NODE_GROUP,
                          group.c_str(), PW_KEY_PRIORITY_DRIVER, "1", nullptr);
    clock.reset(static_cast<pw_proxy*>(pw_core_create_object(core.get(), "spa-node-factory", PW_TYPE_INTERFACE_Node,
                                                             PW_VERSION_NODE, &clockProps->dict, 0)));
    pw_properties_free(clockProps);

    // A 10 ms quantum, as calls use: with it the playout buffer can stay at 30 ms.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_MEDIA_CLASS, "Audio/Source",
        PW_KEY_NODE_NAME, options.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, options.description.c_str(),
        PW_KEY_NODE_LATENCY, "480/48000", PW_KEY_NODE_GROUP, group.c_str(), nullptr);
    stream.reset(pw_stream_new(core.get(), options.nodeName.c_str(), props));
    if (!stream)
        return std::string("PipeWireのストリームを作れません（") + std::strerror(errno) + "）";
    pw_stream_add_listener(stream.get(), &streamListener, &streamEvents, this);
    streamListening = true;

    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[] = {buildEnumFormat(&b)};
    // Not a driver itself: the group's driver (its clock, or a sound card's) sets the pace, and
    // the playout buffer follows it.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int res = pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1); res < 0)
        return std::string("PipeWireのストリームをつなげません（") + std::strerror(-res) + "）";
    if (pw_thread_loop_start(loop.get()) < 0)
        return "PipeWireのスレッドループを始められません";
    loopRunning = true;

    // Wait until the daemon has registered the node (PAUSED), or refused it.
    pw_thread_loop_lock(loop.get());
    timespec deadline{};
    pw_thread_loop_get_time(loop.get(), &deadline,
                            static_cast<std::int64_t>(options.registerTimeout.count()) * SPA_NSEC_PER_MSEC);
    bool timedOut = false;
    while (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING && state != PW_STREAM_STATE_ERROR &&
           connected) {
        if (pw_thread_loop_timed_wait_full(loop.get(), &deadline) == -ETIMEDOUT) {
            timedOut = true;
            break;
        }
    }
    const bool registered = (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && connected;
    std::string why =
        timedOut ? std::string("PipeWireのデーモンがマイクのノードを時間内に登録しませんでした") : failure;
    pw_thread_loop_unlock(loop.get());
    if (registered)
        return {};
    return why.empty() ? std::string("PipeWireにマイクのノードが登録されませんでした") : why;
}

void PipeWireMicrophone::Impl::teardown() {
    // Stop the loop thread first: after that no callback but the data thread's runs, and
    // destroying the stream takes it off that thread before it goes.
    if (loopRunning) {
        pw_thread_loop_stop(loop.get());
        loopRunning = false;
    }
    if (streamListening) {
        spa_hook_remove(&streamListener);
        streamListening = false;
    }
    // Disconnecting takes the node off the data thread while `stream` still holds the pointer
    // that onProcess() reads there; only then does the stream go.
    if (stream)
        pw_stream_disconnect(stream.get());
    stream.reset();
    clock.reset();
    if (coreListening) {
        spa_hook_remove(&coreListener);
        coreListening = false;
    }
    core.reset();
    context.reset();
    loop.reset();
    connected = false;
    nodeId = SPA_ID_INVALID;
}

PipeWireMicrophone::PipeWireMicrophone(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireMicrophone::~PipeWireMicrophone() = default;

OutputResult PipeWireMicrophone::create(MicrophoneFeed& feed, PipeWireMicrophoneOptions options) {
    auto impl = std::make_unique<Impl>(feed, std::move(options));
    if (std::string why = impl->start(); !why.empty())
        return {nullptr, std::move(why)}; // ~Impl tears down what was made
    return {std::unique_ptr<PipeWireMicrophone>(new PipeWireMicrophone(std::move(impl))), {}};
}

bool PipeWireMicrophone::isRecording() const {
    return impl_->recording;
}
bool PipeWireMicrophone::isConnected() const {
    return impl_->connected;
}
std::uint32_t PipeWireMicrophone::nodeId() const {
    return impl_->nodeId;
}

OutputFactory pipeWireMicrophone(PipeWireMicrophoneOptions options) {
    return [options = std::move(options)](MicrophoneFeed& feed) { return PipeWireMicrophone::create(feed, options); };
}

} // namespace orvane::audio
