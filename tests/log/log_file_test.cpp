#include "platform/log/log_file.h"
#include "support/log_lines.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

namespace orvane {
namespace {

class LogFile : public ::testing::Test {
protected:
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

// The log tells what happened on this computer: it is this user's alone, 0600 in folders closed
// to others, even where an older version made them open, and never written through a link.
TEST_F(LogFile, IsPrivateToThisUserAndNeverFollowsALink) {
    namespace fs = std::filesystem;
    const auto own = root / "state" / "orvane";
    const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
    const fs::path folders[] = {own, own / "Library", own / "Library" / "Logs"};
    fs::remove_all(own);
    appendLogLine("made");
    EXPECT_EQ(mode(logFileURL()), fs::perms(0600));
    for (const auto& folder : folders) {
        EXPECT_EQ(mode(folder), fs::perms(0700)) << folder;
    }

    fs::permissions(logFileURL(), fs::perms(0644), fs::perm_options::replace);
    for (const auto& folder : folders) {
        fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    }
    appendLogLine("closed again");
    EXPECT_EQ(mode(logFileURL()), fs::perms(0600));
    for (const auto& folder : folders) {
        EXPECT_EQ(mode(folder), fs::perms(0700)) << folder;
    }

    const auto elsewhere = root / "elsewhere";
    std::ofstream(elsewhere).flush();
    fs::remove(logFileURL());
    fs::create_symlink(elsewhere, logFileURL());
    // In a child: the one loss report of a process is another test's to see.
    const pid_t child = ::fork();
    if (child == 0) {
        appendLogLine("not through the link");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test::readFile(elsewhere), "");
    fs::remove(logFileURL());
    appendLogLine("a file again");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logFileURL())));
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
    // The child is forked before the threads start: a fork while another thread is inside the C
    // library (the time-zone lock of gmtime_r, the sanitizer's allocator) leaves that lock held
    // in the child for good. It waits on the pipe so that all three still write at once.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        char start = 0;
        if (::read(go[0], &start, 1) != 1) {
            ::_exit(1);
        }
        for (int i = 0; i < 100; ++i) {
            appendLogLine("c" + payload);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    a.join();
    b.join();
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 300u);
    std::map<char, int> counts;
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), payload.size() + 1) << "torn line";
        ++counts[line[0]];
    }
    EXPECT_EQ(counts, (std::map<char, int>{{'a', 100}, {'b', 100}, {'c', 100}}));
}

TEST_F(LogFile, AFileThatCannotBeWrittenLosesTheLineAndSaysSoOnceOnStderr) {
    // A folder where the file should be cannot be opened for writing, even by root.
    const auto saved = logFileURL().string() + ".saved";
    std::filesystem::rename(logFileURL(), saved);
    std::filesystem::create_directory(logFileURL());
    ::testing::internal::CaptureStderr();
    appendLogLine("lost");
    appendLogLine("lost again");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(logFileURL()));
    EXPECT_EQ(said, std::string(program_invocation_short_name) + ": cannot write the log file " +
                        logFileURL().string() + ": Is a directory\n");
    std::filesystem::remove(logFileURL());
    std::filesystem::rename(saved, logFileURL());
    test::LogWatcher log;
    appendLogLine("back");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"back"});
}

// Status texts and notes come from the peer: none of them may start a line of its own or send
// a terminal escape to someone reading the log with cat or tail.
TEST_F(LogFile, ControlCharactersAreWrittenAsEscapes) {
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"a forged second line", "ok\n2026-01-01T00:00:00Z iPadが接続", "ok\\x0a2026-01-01T00:00:00Z iPadが接続"},
        {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control (CSI)",
         "x\xC2\x9B"
         "31m",
         "x\\u009b31m"},
        {"line and paragraph separators",
         "ok\u2028"
         "2026-01-01T00:00:00Z iPadが接続\u2029",
         "ok\\u20282026-01-01T00:00:00Z iPadが接続\\u2029"},
        {"direction marks", "a\u200Eb\u200Fc", "a\\u200eb\\u200fc"},
        {"embeddings and overrides", "\u202A\u202B\u202C\u202D\u202Etxt", "\\u202a\\u202b\\u202c\\u202d\\u202etxt"},
        {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"byte order mark", "\uFEFFstart", "\\ufeffstart"},
        {"their neighbours stay", "\u2027\u2030\u2065\u206A\u200D\uFEFE", "\u2027\u2030\u2065\u206A\u200D\uFEFE"},
        {"a cut sequence stays", "end\xE2\x80", "end\xE2\x80"},
        {"text stays byte for byte", "仮想カメラ：渡せません（理由）é \\x41", "仮想カメラ：渡せません（理由）é \\x41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escapeLogText(c.text), c.written);
        test::LogWatcher log;
        appendLogLine(c.text);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.written});
    }
}

TEST_F(LogFile, AFullLogBecomesThePreviousOneAndNoLineIsLost) {
    const auto previous = logFileURL().string() + ".1";
    std::filesystem::remove(previous);
    const std::string payload(1000, 'r');
    const std::size_t lines = kLogRotateBytes / 1000 + 200;
    const auto countIn = [&](const std::filesystem::path& path) {
        const auto content = test::readFile(path);
        return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    };
    const std::size_t before = countIn(logFileURL());
    for (std::size_t i = 0; i < lines; ++i) {
        appendLogLine(payload);
    }
    ASSERT_TRUE(std::filesystem::exists(previous));
    EXPECT_GE(std::filesystem::file_size(previous), kLogRotateBytes);
    EXPECT_LT(std::filesystem::file_size(logFileURL()), kLogRotateBytes);
    EXPECT_EQ(countIn(previous) + countIn(logFileURL()), before + lines);

    // Another round replaces the previous file: at most two files' worth stays on disk.
    for (std::size_t i = 0; i < lines; ++i) {
        appendLogLine(payload);
    }
    EXPECT_LT(std::filesystem::file_size(previous), 2 * kLogRotateBytes);
    EXPECT_LT(std::filesystem::file_size(logFileURL()), kLogRotateBytes);
}

} // namespace
} // namespace orvane
