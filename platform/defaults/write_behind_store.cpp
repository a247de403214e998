/*
 * Answers setters and reads from memory while a writer thread passes changes on to the store
 * behind. Setters update latest_ and pending_ and wake run(), which copies the pending values into
 * one batch and writes it with the mutex released. The counters changes_ and writtenChanges_ tell
 * flush() when a write has covered what was set before it.
 */
#include "platform/defaults/write_behind_store.h"

#include <utility>

namespace orvane::defaults {

WriteBehindStore::WriteBehindStore(std::unique_ptr<Store> behind, std::chrono::milliseconds interval)
    : behind_(std::move(behind)),
      interval_(interval),
      writer_([this] { run(); }) {}

WriteBehindStore::~WriteBehindStore() {
    {
        // Set under the mutex, so the writer cannot test its condition, miss the notification and
        // sleep through the join.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

std::optional<nlohmann::json> WriteBehindStore::value(const std::string& key) const {
    {
        std::lock_guard lock(mutex_);
        if (const auto it = latest_.find(key); it != latest_.end()) {
            return it->second;
        }
    }
    // The writer may be inside behind_->setValues at this moment, so the store behind needs its
    // own locking.
    return behind_->value(key);
}

void WriteBehindStore::setValue(const std::string& key, nlohmann::json value) {
    std::vector<std::pair<std::string, nlohmann::json>> values;
    values.emplace_back(key, std::move(value));
    setValues(std::move(values));
}

void WriteBehindStore::setValues(std::vector<std::pair<std::string, nlohmann::json>> values) {
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, value] : values) {
            latest_[key] = std::move(value);
            pending_.insert(key);
        }
        ++changes_;
    }
    wake_.notify_all();
}

void WriteBehindStore::flush() {
    std::unique_lock lock(mutex_);
    const auto target = changes_;
    if (writtenChanges_ >= target) {
        return;
    }
    flushRequested_ = true;
    wake_.notify_all();
    written_.wait(lock, [&] { return writtenChanges_ >= target; });
}

void WriteBehindStore::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) {
            return; // stopping, nothing left
        }
        // Not before the interval has passed since the last write, unless someone waits for it.
        if (lastWrite_ && !stopping_ && !flushRequested_) {
            const auto due = *lastWrite_ + interval_;
            if (!wake_.wait_until(lock, due, [&] { return stopping_ || flushRequested_; }) &&
                std::chrono::steady_clock::now() < due) {
                continue;
            }
        }
        std::vector<std::pair<std::string, nlohmann::json>> batch;
        for (const auto& key : pending_) {
            // Copied, not moved: latest_ goes on answering reads.
            batch.emplace_back(key, latest_.at(key));
        }
        pending_.clear();
        // If changes_ is 5 here and a setter makes it 6 during the write, writtenChanges_ becomes
        // 5. A flush called after that setter waits for 6, and its request stays set, so the next
        // round skips the interval.
        const auto covered = changes_;
        flushRequested_ = false;
        lastWrite_ = std::chrono::steady_clock::now();
        // The file is written without the lock: setters and readers never wait for the disk.
        lock.unlock();
        behind_->setValues(std::move(batch));
        lock.lock();
        writtenChanges_ = covered;
        if (writtenChanges_ == changes_) {
            flushRequested_ = false;
        }
        written_.notify_all();
    }
}

} // namespace orvane::defaults
