#include "host/usage/usage.h"
#include "platform/defaults/json_file_store.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace orvane::defaults {
namespace {

class DefaultsStore : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path file() const { return folder_.path() / "orvane" / "defaults.json"; }
    test::TempDir folder_;
};

TEST_F(DefaultsStore, DefaultPathFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    EXPECT_EQ(JsonFileStore::defaultPath(), file());
    ::setenv("XDG_CONFIG_HOME", "relative/not/allowed", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(JsonFileStore::defaultPath(), std::filesystem::path("/home/someone/.config/orvane/defaults.json"));
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(DefaultsStore, ValuesSurviveANewInstanceAndUnknownKeysAreKept) {
    test::writeText(file(), R"({"someoneElses": [1, "two"]})");
    {
        JsonFileStore store(file());
        EXPECT_FALSE(store.value("usageSeconds").has_value());
        store.setValue("usageSeconds", nlohmann::json{{"2024-01-01", 5}});
        EXPECT_EQ(store.value("usageSeconds"), (nlohmann::json{{"2024-01-01", 5}}));
    }
    JsonFileStore reopened(file());
    EXPECT_EQ(reopened.value("usageSeconds"), (nlohmann::json{{"2024-01-01", 5}}));
    EXPECT_EQ(reopened.value("someoneElses"), (nlohmann::json{1, "two"}));
    // Only the store itself and nothing temporary is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(DefaultsStore, UnreadableFileReadsEmptyAndIsKeptAsideOnTheFirstWrite) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"truncated", R"({"usageSeconds": {"2024-01-01": 5, "2024-01-0)"},
        {"empty", ""},
        {"not an object", "[1, 2, 3]"},
        {"binary", std::string("\0\xff\xfe{", 4)},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(file().parent_path());
        test::writeText(file(), c.content);
        JsonFileStore store(file());
        EXPECT_FALSE(store.value("usageSeconds").has_value()) << c.name;
        // Reading destroys nothing.
        EXPECT_EQ(test::readText(file()), c.content) << c.name;

        store.setValue("usageStarts", nlohmann::json{{"2024-01-01", 1}});
        EXPECT_EQ(JsonFileStore(file()).value("usageStarts"), (nlohmann::json{{"2024-01-01", 1}})) << c.name;
        ASSERT_FALSE(store.preservedPath().empty()) << c.name;
        EXPECT_EQ(test::readText(store.preservedPath()), c.content) << c.name;

        // Once the store is sound again, later writes keep no further copies.
        store.setValue("usageStarts", nlohmann::json{{"2024-01-01", 2}});
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
            ++entries;
        }
        EXPECT_EQ(entries, 2u) << c.name;
    }
}

TEST_F(DefaultsStore, AFailedWriteKeepsTheOldFileAndTheValueInMemory) {
    test::writeText(file(), R"({"usageSeconds": {"2024-01-01": 5}})");
    JsonFileStore store(file());
    // A file-size limit makes the write fail the way a full disk does, for root as well.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit tiny = previous;
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    store.setValue("usageSeconds", nlohmann::json{{"2024-01-01", 6}, {"2024-01-02", 1}});
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(store.value("usageSeconds"), (nlohmann::json{{"2024-01-01", 6}, {"2024-01-02", 1}}));
    EXPECT_EQ(test::readText(file()), R"({"usageSeconds": {"2024-01-01": 5}})");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "the failed temporary file is removed";
}

// A real writer process is killed at arbitrary points of its rewrite loop; whatever moment the
// kill hits, the store read afterwards is one whole generation, never torn or empty.
TEST_F(DefaultsStore, KillDuringRewritesLeavesAWholeStore) {
    std::filesystem::create_directories(file().parent_path());
    for (int round = 0; round < 12; ++round) {
        // Each writer starts again at generation 1, so the wait below must not be satisfied by
        // the previous round's store.
        std::filesystem::remove(file());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(ORVANE_USAGE_STORE_WRITER, ORVANE_USAGE_STORE_WRITER, file().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Let the writer get through its first generation (both maps), then kill it a little
        // later each round so the kill lands at different points of a write.
        for (int waited = 0; waited < 3000 && !JsonFileStore(file()).value(usage::kStartsKey); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1500 * round + 300));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: status " << status;

        JsonFileStore store(file());
        const auto usage = usage::loadUsage(store);
        ASSERT_EQ(usage.seconds.size(), 2000u) << "round " << round;
        ASSERT_EQ(usage.starts.size(), 2000u) << "round " << round;
        const auto generation = usage.seconds.begin()->second;
        const auto startsGeneration = usage.starts.begin()->second;
        for (const auto& [day, count] : usage.seconds) {
            ASSERT_EQ(count, generation) << day;
        }
        for (const auto& [day, count] : usage.starts) {
            ASSERT_EQ(count, startsGeneration) << day;
        }
        EXPECT_EQ(startsGeneration, generation) << "both maps land in one rewrite";
    }
}

} // namespace
} // namespace orvane::defaults
