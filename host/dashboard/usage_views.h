#pragma once
// The usage section of the Home page: the statistics tiles and the 30-day bar chart with its
// hover read-out.

#include "host/usage/usage_summary.h"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace orvane::dashboard {

// One tile: a dimmed label, the figure as large values with small units, an optional note.
class StatTile : public QWidget {
    Q_OBJECT
public:
    explicit StatTile(QWidget* parent = nullptr);
    void set(const QString& label, const std::vector<usage::DurationPart>& parts, const QString& note = {});

    [[nodiscard]] QString label() const;
    // The parts joined as plain text ("1時間5分").
    [[nodiscard]] QString figure() const { return figure_; }
    [[nodiscard]] QString note() const { return note_; }

private:
    QLabel* labelView_;
    QLabel* figureView_;
    QLabel* noteView_;
    QString figure_;
    QString note_;
};

class UsageChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPlotHeight = 150;
    static constexpr qreal kBarWidth = 10;
    static constexpr qreal kBarCornerRadius = 3;
    static constexpr double kMinimumScaleMinutes = 10;
    static constexpr double kDimmedOpacity = 0.4;

    explicit UsageChart(QWidget* parent = nullptr);

    void setDays(std::vector<usage::SeriesEntry> days);
    [[nodiscard]] const std::vector<usage::SeriesEntry>& days() const { return days_; }

    void setHovered(std::optional<usage::Date> day);
    [[nodiscard]] const std::optional<usage::Date>& hovered() const { return hovered_; }
    // The pointer at `x` in the plot's coordinates: hovers that day, or nothing off the bars.
    void hoverAt(qreal x);

    // What the chart shows, for the painter and for tests.
    [[nodiscard]] QString readout() const;
    [[nodiscard]] double barOpacity(std::size_t index) const;
    [[nodiscard]] double scaleMaxMinutes() const;
    [[nodiscard]] std::vector<int> axisMinutes() const;
    [[nodiscard]] bool showsEmptyText() const;
    [[nodiscard]] QWidget* plot() const { return plot_; }
    // The rectangle of the bars inside the plot widget.
    [[nodiscard]] QRectF plotArea() const;

    static QString emptyText();

private:
    friend class ChartPlot;
    void refreshHeader();

    std::vector<usage::SeriesEntry> days_;
    std::optional<usage::Date> hovered_;
    QLabel* readout_;
    QWidget* plot_;
};

} // namespace orvane::dashboard
