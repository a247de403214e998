// The usage counts' store: written from a thread of its own, at most once per interval and at
// the ordered stop, over the real JSON file store; and a writer process killed outright leaves a
// whole file that lags by at most one interval.

#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"
#include "platform/defaults/write_behind_store.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace orvane::defaults {
namespace {

using namespace std::chrono_literals;

// The real file store, with its writes counted: the one thing the test cannot read off the file.
class CountingStore final : public Store {
public:
    explicit CountingStore(std::filesystem::path path) : file_(std::move(path)) {}
    std::optional<nlohmann::json> value(const std::string& key) const override { return file_.value(key); }
    void setValue(const std::string& key, nlohmann::json value) override {
        ++writes;
        file_.setValue(key, std::move(value));
    }
    void setValues(std::vector<std::pair<std::string, nlohmann::json>> values) override {
        ++writes;
        file_.setValues(std::move(values));
    }
    std::atomic<int> writes{0};

private:
    JsonFileStore file_;
};

class WriteBehind : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path file() const { return folder_.path() / "orvane" / "defaults.json"; }
    [[nodiscard]] usage::Usage onDisk() const {
        JsonFileStore store(file());
        return usage::loadUsage(store);
    }
    test::TempDir folder_;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST_F(WriteBehind, TheUsageFileIsWrittenAtMostEveryTenSeconds) {
    EXPECT_EQ(WriteBehindStore::kDefaultInterval, 10s);
}

// A minute of live seconds, as the meter records them: one write at the first second, then
// nothing until the interval has passed or the stop flushes; every value readable at once.
TEST_F(WriteBehind, LiveSecondsCostOneWritePerIntervalAndTheStopWritesTheRest) {
    auto counting = std::make_unique<CountingStore>(file());
    auto* writes = &counting->writes;
    // An interval no test run reaches: only the first write and the flush may happen.
    WriteBehindStore store(std::move(counting), std::chrono::hours(1));
    const auto day = std::chrono::system_clock::now();
    usage::Usage counts;
    usage::recordUsageSecond(counts, true, day, &store);
    ASSERT_TRUE(eventually([&] { return onDisk() == counts; })) << "the first second is written at once";
    EXPECT_EQ(writes->load(), 1);

    for (int second = 1; second < 60; ++second) {
        usage::recordUsageSecond(counts, false, day, &store);
        EXPECT_EQ(usage::loadUsage(store), counts) << "readable through the store at once";
        // Room for a writer that wrote every change to do so.
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(writes->load(), 1);
    EXPECT_EQ(onDisk().seconds.begin()->second, 1) << "the file waits for the interval";

    store.flush();
    EXPECT_EQ(writes->load(), 2) << "59 seconds in one write";
    EXPECT_EQ(onDisk(), counts);
    store.flush();
    EXPECT_EQ(writes->load(), 2) << "nothing pending, nothing written";
}

TEST_F(WriteBehind, ASecondWriteFollowsOnceTheIntervalHasPassed) {
    auto counting = std::make_unique<CountingStore>(file());
    auto* writes = &counting->writes;
    WriteBehindStore store(std::move(counting), 200ms);
    store.setValue("a", 1);
    ASSERT_TRUE(eventually([&] { return *writes == 1; }));
    store.setValue("a", 2);
    store.setValue("a", 3);
    // Without a flush the newest value still arrives, in one or (when the interval had passed
    // already between the two) two more writes.
    EXPECT_TRUE(eventually([&] { return JsonFileStore(file()).value("a") == nlohmann::json(3); }));
    EXPECT_GE(writes->load(), 2);
    EXPECT_LE(writes->load(), 3);
}

TEST_F(WriteBehind, TheDestructorWritesWhatIsPending) {
    {
        WriteBehindStore store(std::make_unique<JsonFileStore>(file()), std::chrono::hours(1));
        store.setValue("a", 1);
        store.flush();
        store.setValues({{"a", 2}, {"b", "zwei"}});
    }
    const JsonFileStore reread(file());
    EXPECT_EQ(reread.value("a"), nlohmann::json(2));
    EXPECT_EQ(reread.value("b"), nlohmann::json("zwei"));
}

TEST_F(WriteBehind, ValuesNotSetHereAreReadFromTheStoreBehind) {
    {
        JsonFileStore before(file());
        before.setValue("kept", "old");
    }
    WriteBehindStore store(std::make_unique<JsonFileStore>(file()), std::chrono::hours(1));
    EXPECT_EQ(store.value("kept"), nlohmann::json("old"));
    EXPECT_EQ(store.value("absent"), std::nullopt);
    store.setValue("other", 1);
    store.flush();
    EXPECT_EQ(JsonFileStore(file()).value("kept"), nlohmann::json("old")) << "other keys are kept";
}

// A real process records generation after generation through the write-behind store and is
// killed outright at different moments. The file is always one whole generation, and a later
// one than the flush the writer made at the start: the thread kept writing, and the kill lost
// only what came after its last write.
TEST_F(WriteBehind, KillNineLosesAtMostTheLastIntervalAndNeverTheFile) {
    std::filesystem::create_directories(file().parent_path());
    for (int round = 0; round < 4; ++round) {
        std::filesystem::remove(file());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(ORVANE_USAGE_STORE_WRITER, ORVANE_USAGE_STORE_WRITER, file().c_str(), "100",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Generation 1 is flushed by the writer; waiting for a later one proves a timed write.
        ASSERT_TRUE(eventually([&] {
            const auto counts = onDisk();
            return !counts.seconds.empty() && counts.seconds.begin()->second > 1 + round;
        }));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: status " << status;

        const auto counts = onDisk();
        ASSERT_EQ(counts.seconds.size(), 2000u) << "round " << round;
        ASSERT_EQ(counts.starts.size(), 2000u) << "round " << round;
        const auto generation = counts.seconds.begin()->second;
        EXPECT_GT(generation, 1 + round);
        for (const auto& [day, count] : counts.seconds) {
            ASSERT_EQ(count, generation) << day;
        }
        for (const auto& [day, count] : counts.starts) {
            ASSERT_EQ(count, generation) << day;
        }
    }
}

} // namespace
} // namespace orvane::defaults
