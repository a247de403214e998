#include "extension/outputs/pipewire_camera_output.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mutex>

#include "extension/outputs/latest_frame.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

namespace orvane::outputs {
namespace {

// Buffers asked of a consumer, and how many of them stay ours. The rest are lent to the host,
// which decodes straight into them, so its pictures reach the consumer without a copy; ours
// take a copy when a picture comes in other memory (the host's own surfaces, black, a picture
// whose buffer the consumer still reads), once per picture and buffer. Only a consumer that
// takes I420 gets lent buffers: any other format is made for it alone, here, into buffers of
// ours.
constexpr int kPreferredBuffers = 6;
constexpr std::size_t kOwnBuffers = 2;

void initPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// How a picture lies in a buffer of the negotiated format.
struct Layout {
    std::uint32_t stride = 0; // of the first plane
    std::uint32_t size = 0;
    camdev::PictureGeometry geometry() const {
        const bool planar = stride == kLumaRowBytes;
        return camdev::PictureGeometry{kFrameWidth, kFrameHeight, stride,
                                       planar ? camdev::kPixelFormatI420 : camdev::kPixelFormatBGRA};
    }
};

Layout layoutOf(spa_video_format format) {
    if (format == SPA_VIDEO_FORMAT_I420 || format == SPA_VIDEO_FORMAT_NV12) {
        return {static_cast<std::uint32_t>(kLumaRowBytes), static_cast<std::uint32_t>(kI420FrameBytes)};
    }
    return {static_cast<std::uint32_t>(kBgraRowBytes), static_cast<std::uint32_t>(kBgraFrameBytes)};
}

// The camera's picture in the consumer's format: I420 as it is, NV12 with its chroma
// interleaved, BGRA (and BGRx, the same bytes) converted with BT.601 limited range, which is
// what the camera's YUV is.
void writePicture(const Frame& picture, spa_video_format format, std::uint8_t* out) {
    const int stride = static_cast<int>(picture.stride);
    const int chromaStride = static_cast<int>(picture.chromaStride());
    constexpr int kLuma = static_cast<int>(kLumaRowBytes);
    std::uint8_t* cb = out + kLumaRowBytes * kFrameHeight;
    switch (format) {
    case SPA_VIDEO_FORMAT_I420:
        if (picture.stride == kLumaRowBytes) {
            std::memcpy(out, picture.i420, kI420FrameBytes);
        } else {
            libyuv::I420Copy(picture.i420, stride, picture.cb(), chromaStride, picture.cr(), chromaStride, out, kLuma,
                             cb, kLuma / 2, cb + kLumaRowBytes / 2 * (kFrameHeight / 2), kLuma / 2, kFrameWidth,
                             kFrameHeight);
        }
        return;
    case SPA_VIDEO_FORMAT_NV12:
        libyuv::I420ToNV12(picture.i420, stride, picture.cb(), chromaStride, picture.cr(), chromaStride, out, kLuma,
                           cb, kLuma, kFrameWidth, kFrameHeight);
        return;
    default:
        // libyuv's "ARGB" is B, G, R, A in memory.
        libyuv::I420ToARGB(picture.i420, stride, picture.cb(), chromaStride, picture.cr(), chromaStride, out,
                           static_cast<int>(kBgraRowBytes), kFrameWidth, kFrameHeight);
        return;
    }
}

std::uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One EnumFormat param per pixel format, each a plain value: browsers' WebRTC camera code skips
// a camera whose format is given as a choice list. The camera's own I420 first, which browsers
// rank first and take without a conversion; NV12 for consumers that prefer it; BGRA and BGRx
// (the same bytes, the alpha ignored: every picture is opaque) last, for consumers that take
// only RGB, converted for them alone.
constexpr spa_video_format kOfferedFormats[] = {SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_BGRA,
                                                SPA_VIDEO_FORMAT_BGRx};

const spa_pod* buildEnumFormat(spa_pod_builder* b, spa_video_format format) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(b, format);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(b, kFrameWidth, kFrameHeight);
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(b, kFrameRateNum, kFrameRateDen);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* buildBuffers(spa_pod_builder* b, const Layout& layout) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_frame range{};
    spa_pod_builder_push_choice(b, &range, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(b, kPreferredBuffers);
    spa_pod_builder_int(b, 2);
    spa_pod_builder_int(b, 8);
    spa_pod_builder_pop(b, &range);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(b, 1);
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(layout.size));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(b, static_cast<std::int32_t>(layout.stride));
    spa_pod_builder_prop(b, SPA_PARAM_BUFFERS_dataType, 0);
    // Our own memfds (see onAddBuffer), which consumers in other processes map.
    spa_pod_frame flags{};
    spa_pod_builder_push_choice(b, &flags, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(b, 1 << SPA_DATA_MemFd);
    spa_pod_builder_pop(b, &flags);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* buildHeaderMeta(spa_pod_builder* b) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(b, SPA_META_Header);
    spa_pod_builder_prop(b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(b, sizeof(spa_meta_header));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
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

} // namespace

struct PipeWireCameraOutput::Impl {
    explicit Impl(PipeWireCameraOutput& owner, PipeWireCameraOptions opts) : self(owner), options(std::move(opts)) {}

    PipeWireCameraOutput& self;
    const PipeWireCameraOptions options;
    DisconnectedHandler disconnectedHandler;
    LatestFrame latest;

    // Declared so that destruction runs stream, core, context, loop; teardown() makes the order
    // explicit anyway, after the loop thread has stopped.
    std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop;
    std::unique_ptr<pw_context, ContextDeleter> context;
    std::unique_ptr<pw_core, CoreDeleter> core;
    std::unique_ptr<pw_stream, StreamDeleter> stream;
    spa_hook coreListener{};
    spa_hook streamListener{};
    bool coreListening = false;
    bool streamListening = false;
    bool loopRunning = false;

    // push() signals this event from any thread; it lives as long as the loop runs.
    std::mutex triggerMutex;
    spa_source* trigger = nullptr;

    std::atomic<bool> started{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> streaming{false};
    std::atomic<std::uint32_t> nodeId{SPA_ID_INVALID};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> noBuffer{0};
    std::atomic<std::uint64_t> copied{0};
    // The format the consumers agreed on, for what they see (loop thread; read elsewhere only
    // for the log and tests).
    std::atomic<spa_video_format> format{SPA_VIDEO_FORMAT_UNKNOWN};

    // One PipeWire buffer and the memfd we gave it (loop thread only).
    struct Slot {
        pw_buffer* buffer = nullptr;
        std::shared_ptr<camdev::Picture> memory;
        MemoryIdentity identity;
        std::uint64_t key = 0;
        // Lent to the host: only a picture that the host wrote into it is ever queued in it, and
        // we never write into it.
        bool lent = false;
        // Dequeued: neither PipeWire nor a consumer has it.
        bool withUs = true;
        // Of a buffer of ours: the serial of the picture we wrote into it, so that the same
        // picture given again goes out in it as it is (zero: none known).
        std::uint64_t holds = 0;
        // The host's picture in a lent buffer, held while a consumer may read it: as long as we
        // hold it the host does not write into that memory again.
        FrameRef inFlight;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    std::uint64_t nextKey = 1;

    // Loop thread only (or start() while holding the loop lock).
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    std::string failure;
    std::uint64_t sequence = 0;

    StartResult start();
    void teardown();
    void setStreaming(bool now);

    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    static void onAddBuffer(void* data, pw_buffer* buffer);
    static void onRemoveBuffer(void* data, pw_buffer* buffer);
    void reportLending() const;
    // Takes back every buffer the consumers are done with.
    void reclaim();
    // The lent buffer that `frame` was written into, or null.
    Slot* lentSlotOf(const Frame* frame);
    // One of our own buffers that neither PipeWire nor a consumer has, or null.
    Slot* freeOwnSlot();
    // One of our own buffers, free, that holds the frame's picture already (by its serial), or null.
    Slot* ownSlotHolding(const Frame& frame);
    static void onTrigger(void* data, std::uint64_t count);

    static const pw_core_events coreEvents;
    static const pw_stream_events streamEvents;
};

const pw_core_events PipeWireCameraOutput::Impl::coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &Impl::onCoreError;
    return events;
}();

const pw_stream_events PipeWireCameraOutput::Impl::streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Impl::onStateChanged;
    events.param_changed = &Impl::onParamChanged;
    events.process = &Impl::onProcess;
    events.add_buffer = &Impl::onAddBuffer;
    events.remove_buffer = &Impl::onRemoveBuffer;
    return events;
}();

void PipeWireCameraOutput::Impl::setStreaming(bool now) {
    if (streaming.exchange(now) != now)
        self.reportStreaming(now);
}

void PipeWireCameraOutput::Impl::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<Impl*>(data);
    if (id != PW_ID_CORE)
        return; // errors about single objects reach the stream's own state
    impl->failure = std::string("PipeWireのエラー（") + (message ? message : std::strerror(-res)) + "）";
    const bool wasConnected = impl->connected.exchange(false);
    impl->setStreaming(false);
    pw_thread_loop_signal(impl->loop.get(), false);
    if (wasConnected && res == -EPIPE && impl->disconnectedHandler) {
        impl->disconnectedHandler(impl->failure);
    }
}

void PipeWireCameraOutput::Impl::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* impl = static_cast<Impl*>(data);
    impl->state = state;
    if (state == PW_STREAM_STATE_ERROR) {
        impl->failure = std::string("PipeWireのストリームのエラー（") + (error ? error : "不明") + "）";
    }
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        impl->nodeId = pw_stream_get_node_id(impl->stream.get());
    }
    // A consumer that starts reading makes the node run, and the pump feeds it from its next tick
    // on; when the last one leaves the node goes idle and is paused again. A picture not taken
    // by then is nobody's: let go of it, and of the memory it keeps from the host.
    const bool nowStreaming = state == PW_STREAM_STATE_STREAMING;
    if (!nowStreaming)
        impl->latest.reset();
    impl->setStreaming(nowStreaming);
    pw_thread_loop_signal(impl->loop.get(), false);
}

void PipeWireCameraOutput::Impl::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* impl = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || param == nullptr)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    impl->format = info.format;
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2] = {buildBuffers(&b, layoutOf(info.format)), buildHeaderMeta(&b)};
    pw_stream_update_params(impl->stream.get(), params, 2);
}

// The memory of every buffer is a sealed memfd of ours, made here for the buffer's lifetime.
void PipeWireCameraOutput::Impl::onAddBuffer(void* data, pw_buffer* buffer) {
    auto* impl = static_cast<Impl*>(data);
    buffer->user_data = nullptr;
    const auto layout = layoutOf(impl->format);
    auto memory = camdev::Picture::create(layout.geometry());
    if (!memory || buffer->buffer->n_datas < 1) {
        return; // a buffer without memory is taken and never queued
    }
    auto slot = std::make_unique<Slot>();
    slot->buffer = buffer;
    slot->memory = memory;
    slot->identity = identifyMemory(memory->fd());
    slot->key = impl->nextKey++;
    slot->lent = impl->format == SPA_VIDEO_FORMAT_I420 && impl->slots.size() >= kOwnBuffers;
    // The host will write into a lent buffer from its first picture on: its pages are made now,
    // while the consumer connects, rather than one fault at a time in the host's first pictures.
    // Allocated in the file, not mapped here, they do not count as this process's memory.
    if (slot->lent)
        static_cast<void>(::fallocate(memory->fd(), 0, 0, layout.size));
    spa_data& plane = buffer->buffer->datas[0];
    plane.type = SPA_DATA_MemFd;
    // Consumers read; none may write into what the host decodes into.
    plane.flags = SPA_DATA_FLAG_READABLE;
    plane.fd = memory->fd();
    plane.mapoffset = 0;
    plane.maxsize = layout.size;
    plane.data = memory->mutableData();
    buffer->user_data = slot.get();
    impl->slots.push_back(std::move(slot));
    if (impl->slots.back()->lent)
        impl->reportLending();
}

void PipeWireCameraOutput::Impl::onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* impl = static_cast<Impl*>(data);
    const auto gone = std::find_if(impl->slots.begin(), impl->slots.end(),
                                   [buffer](const auto& slot) { return slot->buffer == buffer; });
    if (gone == impl->slots.end())
        return;
    const bool lent = (*gone)->lent;
    impl->slots.erase(gone);
    buffer->user_data = nullptr;
    if (lent)
        impl->reportLending();
}

void PipeWireCameraOutput::Impl::reportLending() const {
    LendableMemory memory;
    for (const auto& slot : slots) {
        if (slot->lent)
            memory.emplace(slot->key, slot->memory);
    }
    self.reportLendable(std::move(memory));
}

void PipeWireCameraOutput::Impl::reclaim() {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream.get())) {
        if (auto* slot = static_cast<Slot*>(buffer->user_data)) {
            slot->withUs = true;
            slot->inFlight.reset();
        }
    }
}

PipeWireCameraOutput::Impl::Slot* PipeWireCameraOutput::Impl::lentSlotOf(const Frame* frame) {
    if (frame == nullptr || !frame->memory.known() || frame->stride != kLumaRowBytes)
        return nullptr;
    for (const auto& slot : slots) {
        if (slot->lent && slot->identity == frame->memory)
            return slot.get();
    }
    return nullptr;
}

PipeWireCameraOutput::Impl::Slot* PipeWireCameraOutput::Impl::freeOwnSlot() {
    for (const auto& slot : slots) {
        if (!slot->lent && slot->withUs)
            return slot.get();
    }
    return nullptr;
}

PipeWireCameraOutput::Impl::Slot* PipeWireCameraOutput::Impl::ownSlotHolding(const Frame& frame) {
    if (frame.serial == 0)
        return nullptr;
    for (const auto& slot : slots) {
        if (!slot->lent && slot->withUs && slot->holds == frame.serial)
            return slot.get();
    }
    return nullptr;
}

// Runs on the loop thread from pw_stream_trigger_process(), once for each push. A picture the
// host decoded into one of our lent buffers is queued in that buffer as it is. So is a picture
// that one of our own buffers already holds: the pump gives the same picture on every tick while
// the sender is quiet, black included, and it is written once per buffer, not once per tick.
// Any other picture is written into a free buffer of ours, the one copy on its way to the
// consumer. Without a new picture nothing is queued: what a consumer gets, and when it gets a
// picture again, is the pump's choice.
void PipeWireCameraOutput::Impl::onProcess(void* data) {
    auto* impl = static_cast<Impl*>(data);
    impl->reclaim();
    const FrameRef picture = impl->latest.takeNewest();
    if (!picture)
        return;
    Slot* slot = impl->lentSlotOf(picture.get());
    const bool inLent = slot != nullptr && slot->withUs;
    bool write = false;
    if (!inLent) {
        // Not lent memory, or its buffer is still with the consumer (the pump repeating it).
        slot = impl->ownSlotHolding(*picture);
        write = slot == nullptr;
        if (write)
            slot = impl->freeOwnSlot();
    }
    if (slot == nullptr) {
        ++impl->noBuffer; // every buffer is still with the consumer
        return;
    }
    spa_buffer* spaBuffer = slot->buffer->buffer;
    spa_data& plane = spaBuffer->datas[0];
    const spa_video_format format = impl->format;
    const auto layout = layoutOf(format);
    if (inLent) {
        slot->inFlight = picture;
    } else if (write) {
        writePicture(*picture, format, slot->memory->mutableData());
        slot->holds = picture->serial;
        ++impl->copied;
    }
    plane.chunk->offset = 0;
    plane.chunk->size = layout.size;
    plane.chunk->stride = static_cast<std::int32_t>(layout.stride);
    plane.chunk->flags = 0;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = static_cast<std::int64_t>(monotonicNanoseconds());
        header->dts_offset = 0;
        header->seq = impl->sequence++;
    }
    slot->withUs = false;
    pw_stream_queue_buffer(impl->stream.get(), slot->buffer);
    ++impl->sent;
}

void PipeWireCameraOutput::Impl::onTrigger(void* data, std::uint64_t) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->streaming && impl->stream)
        pw_stream_trigger_process(impl->stream.get());
}

StartResult PipeWireCameraOutput::Impl::start() {
    initPipeWireOnce();
    failure.clear();
    state = PW_STREAM_STATE_UNCONNECTED;

    loop.reset(pw_thread_loop_new("pellix.pipewire", nullptr));
    if (!loop)
        return StartResult::failure("PipeWireのスレッドループを作れません");
    pw_loop* pwLoop = pw_thread_loop_get_loop(loop.get());
    context.reset(pw_context_new(pwLoop, nullptr, 0));
    if (!context) {
        teardown();
        return StartResult::failure(std::string("PipeWireのコンテキストを作れません（") + std::strerror(errno) + "）");
    }

    pw_properties* coreProps = nullptr;
    if (!options.remote.empty())
        coreProps = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote.c_str(), nullptr);
    core.reset(pw_context_connect(context.get(), coreProps, 0));
    if (!core) {
        const int err = errno;
        teardown();
        return StartResult::failure(std::string("PipeWireのデーモンにつながりません（") + std::strerror(err) + "）");
    }
    connected = true;
    pw_core_add_listener(core.get(), &coreListener, &coreEvents, this);
    coreListening = true;

    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, options.nodeName.c_str(),
                          PW_KEY_NODE_DESCRIPTION, options.description.c_str(), nullptr);
    stream.reset(pw_stream_new(core.get(), options.nodeName.c_str(), props));
    if (!stream) {
        const int err = errno;
        teardown();
        return StartResult::failure(std::string("PipeWireのストリームを作れません（") + std::strerror(err) + "）");
    }
    pw_stream_add_listener(stream.get(), &streamListener, &streamEvents, this);
    streamListening = true;

    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[std::size(kOfferedFormats)];
    for (std::size_t i = 0; i < std::size(kOfferedFormats); ++i)
        params[i] = buildEnumFormat(&b, kOfferedFormats[i]);
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
    if (const int res =
            pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, std::size(params));
        res < 0) {
        teardown();
        return StartResult::failure(std::string("PipeWireのストリームをつなげません（") + std::strerror(-res) + "）");
    }

    {
        std::lock_guard lock(triggerMutex);
        trigger = pw_loop_add_event(pwLoop, &Impl::onTrigger, this);
    }
    if (trigger == nullptr || pw_thread_loop_start(loop.get()) < 0) {
        teardown();
        return StartResult::failure("PipeWireのスレッドループを始められません");
    }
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
    const bool registered = state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
    std::string why =
        timedOut ? std::string("PipeWireのデーモンがカメラのノードを時間内に登録しませんでした") : failure;
    pw_thread_loop_unlock(loop.get());

    if (!registered || !connected) {
        teardown();
        return StartResult::failure(why.empty() ? std::string("PipeWireにカメラのノードが登録されませんでした") : why);
    }
    started = true;
    return StartResult::success();
}

void PipeWireCameraOutput::Impl::teardown() {
    started = false;
    // Stop the loop thread first: after that no callback runs, and everything below is
    // single-threaded.
    if (loopRunning) {
        pw_thread_loop_stop(loop.get());
        loopRunning = false;
    }
    {
        std::lock_guard lock(triggerMutex);
        if (trigger != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop.get()), trigger);
            trigger = nullptr;
        }
    }
    if (streamListening) {
        spa_hook_remove(&streamListener);
        streamListening = false;
    }
    stream.reset();
    // The buffers went with the stream; what was lent of them is taken back.
    const bool lent = std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return slot->lent; });
    slots.clear();
    if (lent)
        reportLending();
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

PipeWireCameraOutput::PipeWireCameraOutput(PipeWireCameraOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

PipeWireCameraOutput::~PipeWireCameraOutput() {
    stop();
}

StartResult PipeWireCameraOutput::start() {
    if (impl_->started)
        return StartResult::success();
    if (impl_->loop)
        impl_->teardown(); // the remains of a lost connection
    return impl_->start();
}

void PipeWireCameraOutput::stop() {
    if (!impl_->loop)
        return;
    impl_->teardown();
    impl_->setStreaming(false);
}

void PipeWireCameraOutput::push(FrameRef frame) {
    // A picture pushed while no consumer reads is nobody's: the pump gives the next consumer its
    // own choice as it starts to feed it.
    if (!impl_->started || !impl_->connected || !impl_->streaming || !frame)
        return;
    impl_->latest.put(std::move(frame));
    std::lock_guard lock(impl_->triggerMutex);
    if (impl_->trigger != nullptr) {
        pw_loop_signal_event(pw_thread_loop_get_loop(impl_->loop.get()), impl_->trigger);
    }
}

bool PipeWireCameraOutput::isStreaming() const {
    return impl_->streaming;
}
bool PipeWireCameraOutput::isConnected() const {
    return impl_->connected;
}
void PipeWireCameraOutput::setDisconnectedHandler(DisconnectedHandler handler) {
    impl_->disconnectedHandler = std::move(handler);
}
std::uint32_t PipeWireCameraOutput::nodeId() const {
    return impl_->nodeId;
}
std::uint64_t PipeWireCameraOutput::framesSent() const {
    return impl_->sent;
}
std::uint64_t PipeWireCameraOutput::framesCopied() const {
    return impl_->copied;
}
std::uint64_t PipeWireCameraOutput::framesDropped() const {
    return impl_->latest.dropped() + impl_->noBuffer;
}

} // namespace orvane::outputs
