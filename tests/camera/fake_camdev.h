#pragma once
// A scripted camera device interface for the cases a real provider cannot produce (six-byte
// lists, a queue that comes back empty, failing starts). Objects and their properties are set by
// the test; every call is recorded.

#include "platform/camdev/camera_device.h"
#include "platform/camdev/host_api.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace orvane::test {

class FakeCamdev final : public camdev::HostInterface {
public:
    struct Property {
        camdev::Status status = camdev::kStatusOK;
        std::optional<std::string> text;
        std::vector<camdev::ObjectID> list;
        std::optional<std::uint32_t> reportedSize; // overrides the list's true size
    };
    struct Queue final : camdev::BufferQueue {
        std::int32_t entries = 0;
        std::int32_t capacityValue = 2;
        std::vector<camdev::SampleBuffer> samples;
        // What enqueue answers; anything but OK keeps nothing, as the real queue does.
        camdev::Status enqueueStatus = camdev::kStatusOK;
        int enqueueCalls = 0;
        std::int32_t count() const override { return entries; }
        std::int32_t capacity() const override { return capacityValue; }
        camdev::Status enqueue(camdev::SampleBuffer sample) override {
            ++enqueueCalls;
            if (enqueueStatus != camdev::kStatusOK) {
                return enqueueStatus;
            }
            samples.push_back(std::move(sample));
            ++entries;
            return camdev::kStatusOK;
        }
        // What the camera process lent or withdrew, handed out at the next look.
        std::vector<camdev::LendNotice> notices;
        std::vector<camdev::LendNotice> takeLendNotices() override { return std::exchange(notices, {}); }
    };
    struct Registration {
        camdev::ObjectID object;
        std::shared_ptr<dispatch::Executor> executor;
        std::function<void()> handler;
    };

    std::map<camdev::ObjectID, std::map<std::uint32_t, Property>> objects;
    camdev::Status queueStatus = camdev::kStatusOK;
    bool queueMissing = false;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    camdev::Status startStatus = camdev::kStatusOK;
    camdev::Status addListenerStatus = camdev::kStatusOK;
    std::vector<std::pair<camdev::ObjectID, camdev::ObjectID>> starts, stops;
    std::vector<std::uint32_t> dataSizesAsked;
    std::map<camdev::ListenerID, Registration> listeners;
    std::vector<camdev::ObjectID> removedFrom;
    std::size_t textsAlive() const { return texts_.size(); }

    // A camera device with `streams` streams, listed as the extension lists them: the source
    // stream first, with its running property, the sink stream second.
    void addCamera(camdev::ObjectID device, const std::string& uid, std::vector<camdev::ObjectID> streams,
                   std::optional<std::string> running = "0") {
        objects[camdev::kSystemObject][camdev::fourCC("dev#")].list.push_back(device);
        objects[device][camdev::fourCC("uid ")].text = uid;
        objects[device][camdev::fourCC("lnam")].text = "Orvane (iPad)";
        objects[device][camdev::fourCC("stm#")].list = streams;
        if (!streams.empty()) {
            objects[streams[0]][camdev::fourCC("uid ")].text = camdev::camera::kSourceStreamUID;
            if (running) {
                objects[streams[0]][camdev::fourCC("pxlm")].text = running;
            }
        }
        if (streams.size() > 1) {
            objects[streams[1]][camdev::fourCC("uid ")].text = camdev::camera::kSinkStreamUID;
        }
    }
    // The camera process was replaced: the old objects and the old queue are gone, and the new
    // process publishes the camera under new identifiers, with a queue of its own.
    void restartCamera(camdev::ObjectID device, std::vector<camdev::ObjectID> streams,
                       std::optional<std::string> running = "0") {
        queue->enqueueStatus = camdev::kStatusBadObject;
        queue = std::make_shared<Queue>();
        removeAll();
        addCamera(device, camdev::camera::kDeviceUID, std::move(streams), std::move(running));
    }
    // The system object answers its device list even when it is empty, as the real one does.
    FakeCamdev() { removeAll(); }
    void removeAll() {
        objects.clear();
        objects[camdev::kSystemObject][camdev::fourCC("dev#")];
    }

    void fire() {
        for (auto& [id, r] : listeners) {
            r.executor->post(r.handler);
        }
    }

    camdev::Status getPropertyDataSize(camdev::ObjectID object, const camdev::PropertyAddress& address,
                                       std::uint32_t& size) override {
        const auto* p = find(object, address);
        if (!p || p->status != camdev::kStatusOK) {
            return p ? p->status : camdev::kStatusUnknownProperty;
        }
        size = p->text ? 8 : p->reportedSize.value_or(static_cast<std::uint32_t>(p->list.size() * 4));
        return camdev::kStatusOK;
    }
    camdev::Status getPropertyData(camdev::ObjectID object, const camdev::PropertyAddress& address, std::uint32_t size,
                                   std::uint32_t& used, void* data) override {
        dataSizesAsked.push_back(size);
        const auto* p = find(object, address);
        if (!p || p->status != camdev::kStatusOK) {
            return p ? p->status : camdev::kStatusUnknownProperty;
        }
        if (p->text) {
            const camdev::TextRef ref = nextText_++;
            texts_[ref] = *p->text;
            std::memcpy(data, &ref, 8);
            used = 8;
            return camdev::kStatusOK;
        }
        const auto count = std::min<std::size_t>(p->list.size(), size / 4);
        std::memcpy(data, p->list.data(), count * 4);
        used = static_cast<std::uint32_t>(count * 4);
        return camdev::kStatusOK;
    }
    std::optional<std::string> copyText(camdev::TextRef ref) override {
        auto it = texts_.find(ref);
        return it == texts_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void releaseText(camdev::TextRef ref) override { texts_.erase(ref); }
    camdev::Status copyBufferQueue(camdev::ObjectID, std::shared_ptr<camdev::BufferQueue>& out) override {
        if (queueStatus == camdev::kStatusOK && !queueMissing) {
            out = queue;
        }
        return queueStatus;
    }
    camdev::Status startStream(camdev::ObjectID device, camdev::ObjectID stream) override {
        starts.emplace_back(device, stream);
        return startStatus;
    }
    camdev::Status stopStream(camdev::ObjectID device, camdev::ObjectID stream) override {
        stops.emplace_back(device, stream);
        return camdev::kStatusOK;
    }
    camdev::Status addPropertyListener(camdev::ObjectID object, const camdev::PropertyAddress&,
                                       std::shared_ptr<dispatch::Executor> executor, std::function<void()> handler,
                                       camdev::ListenerID& id) override {
        if (addListenerStatus != camdev::kStatusOK) {
            return addListenerStatus;
        }
        id = nextListener_++;
        listeners[id] = Registration{object, std::move(executor), std::move(handler)};
        return camdev::kStatusOK;
    }
    camdev::Status removePropertyListener(camdev::ObjectID object, const camdev::PropertyAddress&,
                                          camdev::ListenerID id) override {
        removedFrom.push_back(object);
        return listeners.erase(id) ? camdev::kStatusOK : camdev::kStatusUnknownProperty;
    }

private:
    const Property* find(camdev::ObjectID object, const camdev::PropertyAddress& address) const {
        auto o = objects.find(object);
        if (o == objects.end()) {
            return nullptr;
        }
        auto p = o->second.find(address.selector);
        return p == o->second.end() ? nullptr : &p->second;
    }
    std::map<camdev::TextRef, std::string> texts_;
    camdev::TextRef nextText_ = 100;
    camdev::ListenerID nextListener_ = 1;
};

} // namespace orvane::test
