// "ファイルマネージャーで表示": the log file is shown through the file manager's D-Bus interface
// on a private session bus (a real dbus-daemon). Where no file manager answers, the folder goes
// to xdg-open, but only when the desktop's handler of folders (asked through the real xdg-mime)
// is a file manager: never a web browser, which is what xdg-open falls back to without one.
// xdg-open itself is a stand-in on PATH that writes down what it was given.

#include "dashboard_fixture.h"

#include "platform/log/log_file.h"
#include "support/dbus_daemon.h"
#include "host/dashboard/desktop_actions.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace orvane::dashboard {
namespace {

namespace fs = std::filesystem;

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& /*startupId*/) { shown += uris; }
};

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A session bus of our own for the whole suite; QtDBus reads the address on first use.
class RevealTest : public test::DashboardFixture {
protected:
    static void SetUpTestSuite() {
        bus = std::make_unique<test::DbusDaemon>();
        ASSERT_TRUE(bus->running());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    static void TearDownTestSuite() { bus.reset(); }

    // A desktop of its own: where xdg-mime looks for the handler of folders and where the
    // handler's entry lies, and the stand-in xdg-open first on PATH.
    void SetUp() override {
        DashboardFixture::SetUp();
        desktop = test::makeTempDir("orvane-reveal-");
        writeFile(desktop / "bin/xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (desktop / "opened").string() + "'\n");
        fs::permissions(desktop / "bin/xdg-open", fs::perms::owner_all);
        for (const char* name : {"PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                                 "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "DISPLAY"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("PATH", ((desktop / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (desktop / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (desktop / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (desktop / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (desktop / "system-config").c_str(), 1);
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "DISPLAY"}) {
            ::unsetenv(name);
        }
    }

    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        DashboardFixture::TearDown();
    }

    // Makes `entry` the desktop's application for folders.
    void setFolderHandler(const std::string& entry) {
        writeFile(desktop / "data/applications/handler.desktop", entry);
        writeFile(desktop / "config/mimeapps.list", "[Default Applications]\ninode/directory=handler.desktop\n");
    }

    std::optional<RevealOutcome> reveal() {
        std::optional<RevealOutcome> outcome;
        revealFile(logFileURL(), [&](RevealOutcome o) { outcome = o; });
        waitFor([&] { return outcome.has_value(); });
        return outcome;
    }

    std::string opened() const { return test::readFile(desktop / "opened"); }

    static bool waitFor(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return done();
    }

    static inline std::unique_ptr<test::DbusDaemon> bus;
    fs::path desktop;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct FolderHandlerCase {
    const char* name;
    std::string entry; // empty: no handler for folders at all
    RevealOutcome outcome;
};

TEST_F(RevealTest, WithoutAFileManagerOnTheBusTheFolderOpensOnlyInAFileManager) {
    const std::string head = "[Desktop Entry]\nType=Application\nName=Handler\nExec=handler %U\n";
    const FolderHandlerCase cases[] = {
        {"file manager", head + "Categories=System;FileTools;FileManager;\nMimeType=inode/directory;\n",
         RevealOutcome::folderOpened},
        {"web browser",
         head + "Categories=Network;WebBrowser;\nMimeType=text/html;x-scheme-handler/http;inode/directory;\n",
         RevealOutcome::nothingOpened},
        {"browser without the category",
         head + "Categories=Network;\nMimeType=x-scheme-handler/http;inode/directory;\n", RevealOutcome::nothingOpened},
        {"browser that is a file manager too",
         head + "Categories=Network;WebBrowser;FileManager;\nMimeType=inode/directory;\n", RevealOutcome::folderOpened},
        {"no handler", "", RevealOutcome::nothingOpened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(desktop / "config");
        fs::remove_all(desktop / "data");
        fs::remove(desktop / "opened");
        if (!c.entry.empty()) {
            setFolderHandler(c.entry);
        }
        EXPECT_EQ(reveal(), c.outcome);
        const std::string folder = logFileURL().parent_path().string() + "\n";
        if (c.outcome == RevealOutcome::folderOpened) {
            // xdg-open runs detached: wait for it to write.
            waitFor([&] { return !opened().empty(); });
            EXPECT_EQ(opened(), folder);
        } else {
            // Nothing was started (the outcome is told only after xdg-open would have started).
            EXPECT_EQ(opened(), "");
        }
    }
}

TEST_F(RevealTest, AsksTheFileManagerToShowTheLogFile) {
    setFolderHandler("[Desktop Entry]\nType=Application\nName=Files\nExec=files\nCategories=FileManager;\n");
    auto fileManagerBus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "fm");
    ASSERT_TRUE(fileManagerBus.isConnected());
    FakeFileManager fileManager;
    ASSERT_TRUE(
        fileManagerBus.registerObject("/org/freedesktop/FileManager1", &fileManager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fileManagerBus.registerService("org.freedesktop.FileManager1"));

    EXPECT_EQ(reveal(), RevealOutcome::shownByFileManager);
    ASSERT_EQ(fileManager.shown.size(), 1);
    EXPECT_EQ(QUrl(fileManager.shown.front()).toLocalFile().toStdString(), logFileURL().string());
    EXPECT_EQ(opened(), "");
    fileManagerBus.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("fm");
}

} // namespace
} // namespace orvane::dashboard

#include "reveal_test.moc"
