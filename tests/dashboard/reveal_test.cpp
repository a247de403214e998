// "Finderで表示": the log file is shown through the file manager's D-Bus interface on a private
// session bus (a real dbus-daemon); where no file manager answers, its folder is opened.

#include "dashboard_fixture.h"

#include "platform/log/log_file.h"
#include "support/dbus_daemon.h"
#include "host/dashboard/desktop_actions.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>

#include <csignal>
#include <cstdio>

namespace orvane::dashboard {
namespace {

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& /*startupId*/) { shown += uris; }
};

class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls += url; }
};

// A session bus of our own for the whole suite; QtDBus reads the address on first use.
class RevealTest : public test::DashboardFixture {
protected:
    static void SetUpTestSuite() {
        bus = std::make_unique<test::DbusDaemon>();
        ASSERT_TRUE(bus->running());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    static void TearDownTestSuite() { bus.reset(); }

    static bool waitFor(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return done();
    }

    static inline std::unique_ptr<test::DbusDaemon> bus;
};

TEST_F(RevealTest, FallsBackToOpeningTheFolderWithoutAFileManager) {
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    revealFile(logFileURL());
    EXPECT_TRUE(waitFor([&] { return !opened.urls.isEmpty(); }));
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.front().toLocalFile().toStdString(), logFileURL().parent_path().string());
}

TEST_F(RevealTest, AsksTheFileManagerToShowTheLogFile) {
    auto fileManagerBus = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "fm");
    ASSERT_TRUE(fileManagerBus.isConnected());
    FakeFileManager fileManager;
    ASSERT_TRUE(fileManagerBus.registerObject("/org/freedesktop/FileManager1", &fileManager,
                                              QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fileManagerBus.registerService("org.freedesktop.FileManager1"));
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");

    revealFile(logFileURL());
    EXPECT_TRUE(waitFor([&] { return !fileManager.shown.isEmpty(); }));
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(fileManager.shown.size(), 1);
    EXPECT_EQ(QUrl(fileManager.shown.front()).toLocalFile().toStdString(), logFileURL().string());
    EXPECT_TRUE(opened.urls.isEmpty());
    fileManagerBus.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("fm");
}

} // namespace
} // namespace orvane::dashboard

#include "reveal_test.moc"
