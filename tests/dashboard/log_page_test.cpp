// What the log page shows of the log file: the tail rules, the local time stamps, and no redraw
// while the file is unchanged.

#include "dashboard_fixture.h"

#include "platform/log/log_file.h"
#include "host/dashboard/log_page.h"
#include "host/dashboard/log_text.h"

#include <QPlainTextEdit>

#include <fstream>

namespace orvane::dashboard {
namespace {

class LogTextTest : public test::DashboardFixture {
protected:
    std::filesystem::path write(const std::string& content) {
        const auto file = test::makeTempDir("orvane-log-") / "Pellix.log";
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    // One line of exactly `length` bytes, line feed included.
    static std::string line(char mark, std::size_t length) { return std::string(length - 1, mark) + "\n"; }
};

TEST_F(LogTextTest, TailRules) {
    struct Case {
        std::string name;
        std::string content;
        std::string shown;
    };
    // 24,000 bytes: a first line of 1,000 and 23 lines of 1,000.
    std::string exact = line('a', 1000);
    for (int i = 0; i < 23; ++i) {
        exact += line('b', 1000);
    }
    // 24,001 bytes with the cut exactly after a line feed: the first piece still goes.
    const std::string cutOnBoundary = "\n" + exact;
    std::string shownExact = std::string(999, 'a');
    for (int i = 0; i < 23; ++i) {
        shownExact += "\n" + std::string(999, 'b');
    }
    std::string shownAfterCut = std::string(999, 'b');
    for (int i = 1; i < 23; ++i) {
        shownAfterCut += "\n" + std::string(999, 'b');
    }
    const Case cases[] = {
        {"ten bytes", "abcdefghi\n", "abcdefghi"},
        {"exactly 24000", exact, shownExact},
        {"24001 cut on a boundary", cutOnBoundary, shownAfterCut},
        {"24001 cut inside a line", "x" + exact, shownAfterCut},
        {"empty lines dropped", "one\n\n\ntwo\n\n", "one\ntwo"},
        {"no trailing line feed", "one\ntwo", "one\ntwo"},
    };
    for (const auto& c : cases) {
        const auto shown = readLogTail(write(c.content));
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(*shown, c.shown) << c.name;
    }
}

TEST_F(LogTextTest, LargeFileReadsOnlyTheLastBytes) {
    std::string big;
    for (int i = 0; i < 5000; ++i) {
        big += "2024-05-01T03:04:05Z line " + std::to_string(i) + "\n";
    }
    const auto shown = readLogTail(write(big));
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->size(), logTailBytes);
    EXPECT_NE(shown->find("line 4999"), std::string::npos);
    EXPECT_EQ(shown->find("line 0\n"), std::string::npos);
}

// A file that holds raw separators, direction overrides or control characters (written by an
// older version or another program) shows them escaped, as the writer would have written them:
// no entry on the page can draw a line of its own or turn another's text around.
TEST_F(LogTextTest, InvisibleAndControlCharactersInTheFileAreShownEscaped) {
    const auto shown = readLogTail(write("one \u2028"
                                         "forged\u202Eevil \u2066x\u2069\uFEFF\r\x1b[2J\n"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "one \\u2028forged\\u202eevil \\u2066x\\u2069\\ufeff\\x0d\\x1b[2J");
}

TEST_F(LogTextTest, MissingFileGivesNothing) {
    EXPECT_FALSE(readLogTail("/nonexistent/dir/Pellix.log"));
}

TEST_F(LogTextTest, CutCharacterBecomesAReplacementCharacter) {
    std::string content = "\xE3\x81";
    const auto shown = readLogTail(write("bad " + content + "\n"));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->starts_with("bad \xEF\xBF\xBD"));
    EXPECT_TRUE(QString::fromStdString(*shown).toStdString() == *shown) << "not valid UTF-8";
}

TEST_F(LogTextTest, TimeStampsInLocalTime) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TZ", "JST-9", 1);
    struct Case {
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {"2024-05-01T03:04:05Z カメラ拡張：有効", "05/01 12:04:05 カメラ拡張：有効"},
        {"2024-12-31T20:00:00Z year end", "01/01 05:00:00 year end"},
        {"2024-05-01T03:04:05+02:00 offset", "05/01 10:04:05 offset"},
        {"2024-05-01T03:04:05.250Z fraction", "05/01 12:04:05 fraction"},
        {"2024-05-01T03:04:05Z", "2024-05-01T03:04:05Z"},
        {"nospace", "nospace"},
        {"hello 2024-05-01T03:04:05Z", "hello 2024-05-01T03:04:05Z"},
        {"2024-02-30T03:04:05Z no such day", "2024-02-30T03:04:05Z no such day"},
        {"2024-05-01 03:04:05Z x", "2024-05-01 03:04:05Z x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(c.line), c.shown) << c.line;
    }
    if (previous != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

TEST_F(LogTextTest, PageShowsPlaceholderThenFollowsTheFileWithoutRedundantRedraws) {
    std::filesystem::remove(logFileURL());
    LogPage page;
    page.show();
    settle();
    EXPECT_TRUE(page.text().empty());
    EXPECT_EQ(page.view()->placeholderText(), "まだ記録がありません");
    EXPECT_TRUE(page.view()->toPlainText().isEmpty());

    appendLogLine("カメラ拡張：有効");
    page.refreshLog();
    EXPECT_EQ(page.redraws(), 1);
    EXPECT_NE(page.text().find(" カメラ拡張：有効"), std::string::npos);
    EXPECT_EQ(page.view()->toPlainText().toStdString(), page.text());

    page.refreshLog();
    EXPECT_EQ(page.redraws(), 1);

    appendLogLine("second");
    page.refreshLog();
    EXPECT_EQ(page.redraws(), 2);
}

} // namespace
} // namespace orvane::dashboard
