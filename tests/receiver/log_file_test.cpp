/*
 * Exercises the process-wide log file on disk: its location, the UTC stamp before the text, whole
 * lines under concurrent writers, and the loss of a line when the file cannot be opened. The tests
 * share one private home and the file outlives each of them, so the message checks go through a
 * LogWatcher and expect only lines appended after it was made.
 */
#include "platform/log/log_file.h"
#include "support/log_lines.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace orvane {
namespace {

class LogFile : public ::testing::Test {
protected:
    // The home must be in place before the first test asks for the log, since the location then
    // stays fixed.
    static void SetUpTestSuite() { root = test::usePrivateHome(); }
    static inline std::filesystem::path root;
};

TEST_F(LogFile, LivesUnderTheStateHomeAndIsCreatedWithItsFolders) {
    // The first test to run creates the folders; the location is fixed for the process.
    EXPECT_EQ(logFileURL(), root / "state" / "orvane" / "Library" / "Logs" / "Pellix.log");
    std::filesystem::remove_all(root / "state" / "orvane");
    appendLogLine("first");
    const auto content = test::readFile(logFileURL());
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ first\n)"))) << content;
}

TEST_F(LogFile, TextIsWrittenUnchangedAfterOneSpace) {
    test::LogWatcher log;
    appendLogLine("iPadが接続");
    appendLogLine("");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"iPadが接続", ""}));
}

TEST_F(LogFile, TimeStampsAreUtcWhateverTheZone) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // 23:30 in Tokyo on 2024-03-05 is 14:30 UTC the same day.
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{14} +
                      std::chrono::minutes{30} + std::chrono::seconds{9} + std::chrono::milliseconds{870};
    // The 870 milliseconds are cut off, not rounded: 9.870 seconds gives 09, not 10.
    EXPECT_EQ(logTimeStamp(when), "2024-03-05T14:30:09Z");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(LogFile, LinesStayWholeWithWritersOnSeveralThreadsAndProcesses) {
    test::LogWatcher log;
    const std::string payload(300, 'x'); // long enough that torn writes would show
    auto writer = [&](char tag) {
        for (int i = 0; i < 100; ++i) {
            appendLogLine(std::string(1, tag) + payload);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    const pid_t child = ::fork();
    // The child has only the thread that called fork, not a or b. It leaves through _exit so that
    // it runs neither the remaining tests nor the parent's exit handlers.
    if (child == 0) {
        for (int i = 0; i < 100; ++i) {
            appendLogLine("c" + payload);
        }
        ::_exit(0);
    }
    a.join();
    b.join();
    int status = 0;
    ::waitpid(child, &status, 0);

    // Read only after both joins and waitpid, when all three writers are done: 3 times 100 lines,
    // each of 301 characters with its tag.
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 300u);
    std::map<char, int> counts;
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), payload.size() + 1) << "torn line";
        ++counts[line[0]];
    }
    EXPECT_EQ(counts, (std::map<char, int>{{'a', 100}, {'b', 100}, {'c', 100}}));
}

TEST_F(LogFile, AFileThatCannotBeOpenedLosesTheLineQuietly) {
    // A folder where the file should be cannot be opened for writing, even by root.
    const auto saved = logFileURL().string() + ".saved";
    std::filesystem::rename(logFileURL(), saved);
    std::filesystem::create_directory(logFileURL());
    appendLogLine("lost");
    EXPECT_TRUE(std::filesystem::is_empty(logFileURL()));
    // The folder has to go before the saved file can take its name back: a file cannot be renamed
    // over a folder.
    std::filesystem::remove(logFileURL());
    std::filesystem::rename(saved, logFileURL());
    test::LogWatcher log;
    appendLogLine("back");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"back"});
}

} // namespace
} // namespace orvane
