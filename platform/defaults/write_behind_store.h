#pragma once
// A store in front of another one that writes on a thread of its own and at most once per
// interval. Values that change every second (the usage counts while the camera is live) would
// otherwise cost the caller's thread, which is the UI thread, two fsyncs and a rename a second.
//
// A setter returns at once; the value is readable through this store at once. The writer
// thread hands everything set since its last write to the store behind in one setValues, the
// first at once and the next no earlier than `interval` after the one before. flush() (the
// host's ordered stop) and the destructor write what is pending without waiting. A process
// killed outright loses at most the values of one interval; the store behind writes
// atomically, so the file itself is never lost.

#include "platform/defaults/store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace orvane::defaults {

class WriteBehindStore final : public Store {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{10'000};

    explicit WriteBehindStore(std::unique_ptr<Store> behind, std::chrono::milliseconds interval = kDefaultInterval);
    // Writes what is pending, then ends the writer thread.
    ~WriteBehindStore() override;
    WriteBehindStore(const WriteBehindStore&) = delete;
    WriteBehindStore& operator=(const WriteBehindStore&) = delete;

    [[nodiscard]] std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, nlohmann::json value) override;
    // The values go to the store behind together, in the same write.
    void setValues(std::vector<std::pair<std::string, nlohmann::json>> values) override;
    void flush() override;

private:
    void run();

    std::unique_ptr<Store> behind_;
    const std::chrono::milliseconds interval_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    // Every value set through this store: reads never depend on where the writer is.
    std::map<std::string, nlohmann::json> latest_;
    // Keys set since the writer last took them.
    std::set<std::string> pending_;
    // Counts the setter calls; the writer records the count its last write covered.
    std::uint64_t changes_ = 0;
    std::uint64_t writtenChanges_ = 0;
    bool flushRequested_ = false;
    bool stopping_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
    // Last: started once every field above exists.
    std::thread writer_;
};

} // namespace orvane::defaults
