// One QApplication for every page test, on the stack so that it is torn down in order.

#include "host/dashboard/theme.h"
#include "tests/support/temp_env.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    orvane::test::usePrivateHome("orvane-dashboard-");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    orvane::dashboard::applyTheme(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
