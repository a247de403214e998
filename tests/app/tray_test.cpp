// The tray icon's menu, read from the real QSystemTrayIcon and QMenu on the offscreen platform
// (where no tray shows them): its items in order, the status line that follows the headline,
// "start at login" backed by the autostart entry, and the open and quit actions.

#include "tests/dashboard/dashboard_fixture.h"

#include "host/app/autostart.h"
#include "host/app/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <filesystem>

namespace orvane::app {
namespace {

class TrayTest : public test::DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        std::filesystem::remove(autostartEntryPath());
        tray = std::make_unique<TrayIcon>(model, TrayIcon::Actions{.openWindow = [this] { ++opened; },
                                                                   .quit = [this] { ++quits; },
                                                                   .program = "/opt/orvane/bin/orvane"});
    }
    void TearDown() override {
        tray.reset();
        std::filesystem::remove(autostartEntryPath());
        DashboardFixture::TearDown();
    }

    std::unique_ptr<TrayIcon> tray;
    int opened = 0;
    int quits = 0;
};

TEST_F(TrayTest, MenuOpensShowsTheStatusSwitchesLoginStartAndQuits) {
    QStringList items;
    for (auto* action : tray->menu()->actions()) {
        items << (action->isSeparator() ? QString("-") : action->text());
    }
    EXPECT_EQ(items, (QStringList{"ダッシュボードを開く", "確認しています", "-", "ログイン時に起動", "-", "終了"}));
    EXPECT_FALSE(tray->statusAction()->isEnabled());
    EXPECT_FALSE(tray->icon()->icon().isNull());

    tray->openAction()->trigger();
    EXPECT_EQ(opened, 1);
    Q_EMIT tray->icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(opened, 2);
    Q_EMIT tray->icon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(opened, 2);
    tray->quitAction()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(TrayTest, StatusLineFollowsTheHeadline) {
    model->headline.set("カメラを送っています");
    settle();
    EXPECT_EQ(tray->statusAction()->text(), "カメラを送っています");
    EXPECT_EQ(tray->icon()->toolTip(), "Orvane\nカメラを送っています");
}

TEST_F(TrayTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    auto* login = tray->startAtLoginAction();
    EXPECT_TRUE(login->isCheckable());
    EXPECT_FALSE(login->isChecked());

    login->trigger();
    EXPECT_TRUE(login->isChecked());
    EXPECT_TRUE(startsAtLogin());
    EXPECT_EQ(test::readFile(autostartEntryPath()), autostartEntry("/opt/orvane/bin/orvane").toStdString());

    login->trigger();
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(std::filesystem::exists(autostartEntryPath()));

    // An entry made or removed elsewhere shows when the menu opens next.
    ASSERT_TRUE(setStartAtLogin(true, "/usr/bin/orvane"));
    Q_EMIT tray->menu()->aboutToShow();
    EXPECT_TRUE(login->isChecked());
}

} // namespace
} // namespace orvane::app
