// Layout of the pages as drawn at 1x and 2x (the pictures stay in the build folder,
// snapshots/layout-*.png): the Home status texts stay together whether or not
// the row has its button, and every push button has room around its text.

#include "dashboard_fixture.h"

#include "host/dashboard/camera_preview.h"
#include "host/dashboard/dashboard.h"
#include "host/dashboard/home_page.h"
#include "host/dashboard/setup_page.h"
#include "host/dashboard/theme.h"

#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

namespace orvane::dashboard {
namespace {

namespace fs = std::filesystem;
using status::StepState;

// Rows of `area` (in points) that carry ink: pixels far from the panel's colour. Returns the
// runs of such rows in device pixels, top to bottom.
std::vector<std::pair<int, int>> inkRuns(const QImage& image, const QRect& area, int scale) {
    const QColor panel = colors::groupBackground();
    std::vector<std::pair<int, int>> runs;
    for (int y = area.top() * scale; y <= area.bottom() * scale; ++y) {
        bool ink = false;
        for (int x = area.left() * scale; x <= area.right() * scale && !ink; ++x) {
            const QRgb p = image.pixel(x, y);
            ink = std::abs(qRed(p) - panel.red()) + std::abs(qGreen(p) - panel.green()) +
                      std::abs(qBlue(p) - panel.blue()) >
                  90;
        }
        if (!ink) {
            continue;
        }
        if (!runs.empty() && runs.back().second == y - 1) {
            runs.back().second = y;
        } else {
            runs.emplace_back(y, y);
        }
    }
    return runs;
}

class LayoutTest : public test::DashboardFixture {};

struct StatusRowCase {
    const char* name;
    bool button;
    // Arranges the model, through the receiver where the status texts follow.
    std::function<void(Receiver&, ReceiverModel&)> set;
};

TEST_F(LayoutTest, HeadlineAndSummaryStayTogetherWithAndWithoutTheButton) {
    const StatusRowCase cases[] =
        {
            {"home-button", true, [](Receiver&, ReceiverModel&) {}},
            {"home-no-button", false,
             [](Receiver& r, ReceiverModel& m) {
        m.extensionState.set(StepState::done);
        m.pairingURL.set("pellix://pair?host=pc.local&key=00");
        m.iPadConnected.set(true);
        r.refreshStatus(std::nullopt);
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(*receiver, *model);
        Dashboard view(model, Page::home);
        view.resize(720, 700);
        view.show();
        settle();
        auto* home = view.homePage();
        ASSERT_EQ(home->actionButton()->isHidden(), !c.button);
        auto* headline = home->headline();
        auto* summary = home->summary();
        // 6 points between them, as between every item of the column.
        EXPECT_EQ(summary->geometry().top() - headline->geometry().bottom() - 1, 6);
        // The texts sit in the middle of the row beside the preview, not at its top.
        const QRect preview = home->preview()->geometry();
        const QRect last = c.button ? home->actionButton()->parentWidget()->geometry() : summary->geometry();
        const int above = headline->geometry().top() - preview.top();
        const int below = preview.bottom() - last.bottom();
        EXPECT_LE(std::abs(above - below), 2) << above << " above, " << below << " below";

        // On the pictures: the headline's ink and the summary's ink, one line each, a short
        // step apart (the 6 points plus the fonts' own leading), at both scales.
        const QRect column(headline->mapTo(&view, QPoint(0, 0)),
                           QSize(headline->width(), last.bottom() - headline->y()));
        for (const int scale : {1, 2}) {
            const auto image = picture(view, scale, std::string("layout-") + c.name);
            const auto runs = inkRuns(image, column, scale);
            ASSERT_GE(runs.size(), 2u) << scale << "x";
            const int gap = runs[1].first - runs[0].second - 1;
            EXPECT_GT(gap, 0);
            EXPECT_LE(gap, 14 * scale) << scale << "x";
        }
        TearDown();
        SetUp();
    }
}

TEST_F(LayoutTest, ButtonsHaveRoomAroundTheirText) {
    model->extensionState.set(StepState::done);
    model->needsRelaunch.set(true);
    LoopbackStepServices loopback;
    loopback.readState = [] { return status::LoopbackModuleState::notLoaded; };
    setLoopbackStepServices(loopback);
    int checked = 0;
    for (const auto page : kAllPages) {
        Dashboard view(model, page);
        view.resize(720, 700);
        view.show();
        settle();
        for (const int scale : {1, 2}) {
            picture(view, scale,
                    std::string("layout-buttons-") + (page == Page::home    ? "home"
                                                      : page == Page::setup ? "setup"
                                                                            : "log"));
        }
        for (auto* button : view.findChildren<QPushButton*>()) {
            if (button->isHidden() || button->text().isEmpty() || button->parentWidget()->accessibleName() == "表示") {
                continue;
            }
            SCOPED_TRACE(button->text().toStdString());
            const QFontMetrics metrics(button->font());
            const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
            EXPECT_GE(button->width() - metrics.horizontalAdvance(button->text()) - icon, 2 * kButtonPaddingX);
            EXPECT_GE(button->height() - metrics.height(), 2 * kButtonPaddingY);
            ++checked;
        }
    }
    setLoopbackStepServices(systemLoopbackStepServices());
    // Home's action, the relaunch, the V4L2 step's, the log's reveal.
    EXPECT_GE(checked, 4);
}

} // namespace
} // namespace orvane::dashboard
