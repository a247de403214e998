#pragma once
// Publish/subscribe for one context (the main thread): subscribers see every value in the order
// it was sent. A subscription ends when its handle is destroyed or cancelled; a subscriber may
// cancel itself, or add others, from inside its own callback.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace orvane::dispatch {

template <class... Args>
class Subject {
    struct Slots {
        std::map<std::uint64_t, std::function<void(const Args&...)>> entries;
        std::uint64_t next = 1;
    };

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<Slots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
        Subscription(Subscription&& other) noexcept { *this = std::move(other); }
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                slots_ = std::move(other.slots_);
                id_ = other.id_;
                other.id_ = 0;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        void cancel() {
            if (auto slots = slots_.lock(); slots && id_ != 0) {
                slots->entries.erase(id_);
            }
            id_ = 0;
        }
        [[nodiscard]] bool active() const { return id_ != 0 && !slots_.expired(); }

    private:
        std::weak_ptr<Slots> slots_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void(const Args&...)> callback) {
        const auto id = slots_->next++;
        slots_->entries.emplace(id, std::move(callback));
        return Subscription(slots_, id);
    }

    void send(const Args&... values) {
        // Snapshot the ids: callbacks may subscribe or cancel while we deliver.
        std::vector<std::uint64_t> ids;
        ids.reserve(slots_->entries.size());
        for (const auto& entry : slots_->entries) {
            ids.push_back(entry.first);
        }
        for (auto id : ids) {
            auto it = slots_->entries.find(id);
            if (it != slots_->entries.end()) {
                auto callback = it->second;
                callback(values...);
            }
        }
    }

    [[nodiscard]] std::size_t subscriberCount() const { return slots_->entries.size(); }

private:
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

} // namespace orvane::dispatch
