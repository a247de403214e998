// The autostart entry: where it lies, that the real desktop-file-validate accepts it for awkward
// program paths, that a desktop's Hidden=true turns it off, and that removing it is idempotent.

#include "host/app/autostart.h"
#include "tests/support/temp_env.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(autostartEntryPath()); }
    void TearDown() override { fs::remove(autostartEntryPath()); }
};

TEST_F(AutostartTest, EntryLiesInTheUsersAutostartFolder) {
    EXPECT_EQ(autostartEntryPath(), fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "orvane.desktop");
}

struct ExecCase {
    QString program;
    QString exec; // as it stands in the file
};

TEST_F(AutostartTest, EntriesForAwkwardPathsAreValid) {
    const ExecCase cases[] = {
        {"/usr/bin/orvane", "/usr/bin/orvane"},
        {"/home/a b/orvane", "\"/home/a b/orvane\""},
        {"/opt/100%/orvane", "/opt/100%%/orvane"},
        {"/tmp/it's $here/orvane", "\"/tmp/it's \\\\$here/orvane\""},
        {"/tmp/say \"hi\"/orvane", "\"/tmp/say \\\\\"hi\\\\\"/orvane\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(execArgument(c.program), c.exec);
        ASSERT_TRUE(setStartAtLogin(true, c.program));
        EXPECT_TRUE(startsAtLogin());
        const auto entry = test::readFile(autostartEntryPath());
        EXPECT_NE(entry.find("\nExec=" + c.exec.toStdString() + " --background\n"), std::string::npos) << entry;
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("desktop-file-validate", {QString::fromStdString(autostartEntryPath().string())});
        ASSERT_TRUE(validate.waitForFinished(30'000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
        EXPECT_EQ(validate.readAll().toStdString(), "");
    }
}

TEST_F(AutostartTest, HiddenEntryDoesNotStartAndRemovingTwiceIsFine) {
    EXPECT_FALSE(startsAtLogin());
    ASSERT_TRUE(setStartAtLogin(true, "/usr/bin/orvane"));
    std::ofstream(autostartEntryPath(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(startsAtLogin());
    EXPECT_TRUE(setStartAtLogin(false, "/usr/bin/orvane"));
    EXPECT_TRUE(setStartAtLogin(false, "/usr/bin/orvane"));
    EXPECT_FALSE(fs::exists(autostartEntryPath()));
}

} // namespace
} // namespace orvane::app
