// The usage tiles and the 30-day chart: figures, scale, empty state, hover and dimming.

#include "dashboard_fixture.h"

#include "host/dashboard/dashboard.h"
#include "host/dashboard/home_page.h"
#include "host/dashboard/usage_views.h"
#include "host/usage/usage_summary.h"

#include <QDateTime>
#include <QLocale>
#include <QMouseEvent>

namespace orvane::dashboard {
namespace {

class UsageChartTest : public test::DashboardFixture {
protected:
    std::string daysAgo(int days) { return usage::dayKey(now - std::chrono::hours(24) * days); }

    void setSeconds(std::map<std::string, std::int64_t> seconds, std::map<std::string, std::int64_t> starts = {}) {
        model->usage.set(usage::Usage{std::move(seconds), std::move(starts)});
        settle();
    }

    // The pointer over bar `index`, as the window system reports it.
    static void moveOver(UsageChart& chart, std::size_t index) {
        const QRectF area = chart.plotArea();
        const qreal slot = area.width() / static_cast<qreal>(chart.days().size());
        const QPointF at(area.left() + slot * (static_cast<qreal>(index) + 0.5), area.center().y());
        QMouseEvent move(QEvent::MouseMove, at, chart.plot()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(chart.plot(), &move);
    }
    static void leave(UsageChart& chart) {
        QEvent event(QEvent::Leave);
        QCoreApplication::sendEvent(chart.plot(), &event);
    }
};

TEST_F(UsageChartTest, NoUsageShowsZeroTilesAndTheEmptyChart) {
    Dashboard view(model, Page::home);
    auto* home = view.homePage();
    const QString figures[] = {"0分", "0分", "0回", "0日"};
    const QString labels[] = {"今日", "これまでの合計", "使った回数", "連続して使った日"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(home->tile(i)->label(), labels[i]);
        EXPECT_EQ(home->tile(i)->figure(), figures[i]);
    }
    EXPECT_EQ(home->tile(3)->note(), "最長 0日");
    EXPECT_TRUE(home->tile(0)->note().isEmpty());
    auto* chart = home->chart();
    EXPECT_EQ(chart->days().size(), 30u);
    EXPECT_EQ(chart->readout(), "合計 0分");
    EXPECT_TRUE(chart->showsEmptyText());
    EXPECT_DOUBLE_EQ(chart->scaleMaxMinutes(), 10.0);
    EXPECT_EQ(chart->axisMinutes().back(), 10);
}

TEST_F(UsageChartTest, TilesShowTodayTotalsAndRuns) {
    Dashboard view(model, Page::home);
    setSeconds({{daysAgo(0), 3900}, {daysAgo(1), 60}, {daysAgo(40), 7200}}, {{daysAgo(0), 2}, {daysAgo(40), 1}});
    auto* home = view.homePage();
    EXPECT_EQ(home->tile(0)->figure(), "1時間5分");
    EXPECT_EQ(home->tile(1)->figure(), "3時間6分");
    EXPECT_EQ(home->tile(2)->figure(), "3回");
    EXPECT_EQ(home->tile(3)->figure(), "2日");
    EXPECT_EQ(home->tile(3)->note(), "最長 2日");
    // The day 40 days ago counts in the totals but lies outside the chart.
    EXPECT_EQ(home->chart()->readout(), "合計 1時間6分");
    EXPECT_FALSE(home->chart()->showsEmptyText());
}

TEST_F(UsageChartTest, NinetyMinutesSetTheScaleAndTheHoverReadOut) {
    Dashboard view(model, Page::home);
    view.resize(720, 700);
    view.show();
    setSeconds({{daysAgo(0), 5400}, {daysAgo(3), 600}});
    auto* chart = view.homePage()->chart();
    EXPECT_DOUBLE_EQ(chart->scaleMaxMinutes(), 90.0);

    moveOver(*chart, 29);
    ASSERT_TRUE(chart->hovered());
    EXPECT_EQ(*chart->hovered(), chart->days()[29].day);
    EXPECT_TRUE(chart->readout().endsWith("  1時間30分")) << chart->readout().toStdString();
    EXPECT_DOUBLE_EQ(chart->barOpacity(29), 1.0);
    for (std::size_t i = 0; i < 29; ++i) {
        EXPECT_DOUBLE_EQ(chart->barOpacity(i), 0.4);
    }
    // A redraw of the page (a live second) keeps the hovered day.
    setSeconds({{daysAgo(0), 5401}, {daysAgo(3), 600}});
    EXPECT_TRUE(chart->hovered());

    leave(*chart);
    EXPECT_FALSE(chart->hovered());
    EXPECT_EQ(chart->readout(), "合計 1時間40分");
    EXPECT_DOUBLE_EQ(chart->barOpacity(0), 1.0);
}

TEST_F(UsageChartTest, HoverDateIsJapaneseWhateverTheProcessLocale) {
    // An unset LANG gives Qt the C locale, whose dates are English ("Wed, Dec 16").
    const QLocale saved;
    QLocale::setDefault(QLocale::c());
    Dashboard view(model, Page::home);
    view.resize(720, 700);
    view.show();
    setSeconds({{daysAgo(0), 120}});
    auto* chart = view.homePage()->chart();
    moveOver(*chart, 29);
    const QDate day =
        QDateTime::fromSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::seconds>(chart->days()[29].day.time_since_epoch()).count())
            .date();
    static const char* const weekdays[] = {"月", "火", "水", "木", "金", "土", "日"};
    EXPECT_EQ(chart->readout(),
              QString("%1月%2日(%3)  2分").arg(day.month()).arg(day.day()).arg(weekdays[day.dayOfWeek() - 1]));
    QLocale::setDefault(saved);
}

TEST_F(UsageChartTest, FiftyNineSecondsReadAsSecondsUnderTheTenMinuteFloor) {
    Dashboard view(model, Page::home);
    view.resize(720, 700);
    view.show();
    setSeconds({{daysAgo(2), 59}});
    auto* chart = view.homePage()->chart();
    EXPECT_DOUBLE_EQ(chart->scaleMaxMinutes(), 10.0);
    moveOver(*chart, 27);
    EXPECT_TRUE(chart->readout().endsWith("  59秒")) << chart->readout().toStdString();
}

TEST_F(UsageChartTest, HoveredDayWithoutEntryDimsEveryBar) {
    UsageChart chart;
    chart.setDays(usage::dailySeries(30, now, {{daysAgo(0), 120}}));
    chart.setHovered(chart.days()[0].day - std::chrono::hours(24 * 5));
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_DOUBLE_EQ(chart.barOpacity(i), 0.4);
    }
    EXPECT_EQ(chart.readout(), "合計 2分");
}

TEST_F(UsageChartTest, PointerOutsideTheBarsHoversNothing) {
    UsageChart chart;
    chart.resize(600, 200);
    chart.setDays(usage::dailySeries(30, now, {}));
    chart.hoverAt(chart.plotArea().right() + 5);
    EXPECT_FALSE(chart.hovered());
    chart.hoverAt(-3);
    EXPECT_FALSE(chart.hovered());
}

} // namespace
} // namespace orvane::dashboard
