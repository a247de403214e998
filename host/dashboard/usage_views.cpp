#include "host/dashboard/usage_views.h"

#include "host/dashboard/theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace orvane::dashboard {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* dimmedLabel(const QFont& font, const QColor& color) {
    auto* label = new QLabel;
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QDate localDate(usage::Date day) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds).date();
}

// Room for the axis labels: minutes on the trailing side, dates under the bars.
constexpr qreal kAxisWidth = 40;
constexpr qreal kDateLabelHeight = 18;
constexpr qreal kTopInset = 6;

} // namespace

StatTile::StatTile(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    labelView_ = dimmedLabel(fonts::subheadline(), colors::secondaryText());
    figureView_ = new QLabel;
    figureView_->setTextFormat(Qt::RichText);
    noteView_ = dimmedLabel(fonts::caption(), colors::tertiaryText());
    column->addWidget(labelView_);
    column->addWidget(figureView_);
    column->addWidget(noteView_);
    column->addStretch();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void StatTile::set(const QString& label, const std::vector<usage::DurationPart>& parts, const QString& note) {
    labelView_->setText(label);
    QString rich;
    figure_.clear();
    const QColor unitColor = colors::secondaryText();
    const QString unitStyle = QString("font-size:%1px; color:rgba(%2,%3,%4,%5);")
                                  .arg(fonts::subheadline().pixelSize())
                                  .arg(unitColor.red())
                                  .arg(unitColor.green())
                                  .arg(unitColor.blue())
                                  .arg(unitColor.alphaF(), 0, 'f', 2);
    for (const auto& part : parts) {
        figure_ += qs(part.value) + qs(part.unit);
        rich += QString("<span style=\"font-size:%1px; font-weight:600;\">%2</span>"
                        "<span style=\"%3\">%4</span>")
                    .arg(fonts::title2Semibold().pixelSize())
                    .arg(qs(part.value).toHtmlEscaped(), unitStyle, qs(part.unit).toHtmlEscaped());
    }
    figureView_->setText(rich);
    note_ = note;
    noteView_->setText(note);
    noteView_->setVisible(!note.isEmpty());
    setAccessibleName(label + " " + figure_ + (note.isEmpty() ? QString() : " " + note));
}

QString StatTile::label() const {
    return labelView_->text();
}

class ChartPlot final : public QWidget {
public:
    explicit ChartPlot(UsageChart* chart) : QWidget(chart), chart_(chart) {
        setMouseTracking(true);
        setFixedHeight(UsageChart::kPlotHeight);
    }

protected:
    void mouseMoveEvent(QMouseEvent* event) override { chart_->hoverAt(event->position().x()); }
    void leaveEvent(QEvent*) override { chart_->setHovered(std::nullopt); }
    void paintEvent(QPaintEvent*) override;

private:
    UsageChart* chart_;
};

void ChartPlot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = chart_->plotArea();
    const double scale = chart_->scaleMaxMinutes();
    const auto& days = chart_->days();

    painter.setFont(fonts::caption());
    const QColor axisText = colors::secondaryText();
    for (int minutes : chart_->axisMinutes()) {
        const qreal y = area.bottom() - area.height() * minutes / scale;
        painter.setPen(QPen(colors::separator(), 1));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        painter.setPen(axisText);
        painter.drawText(QRectF(area.right() + 6, y - 8, kAxisWidth - 6, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::number(minutes) + "分");
    }

    const std::size_t count = days.size();
    if (count > 0) {
        const qreal slot = area.width() / static_cast<qreal>(count);
        const QColor accent = colors::accent();
        for (std::size_t i = 0; i < count; ++i) {
            const qreal centre = area.left() + slot * (static_cast<qreal>(i) + 0.5);
            if (i % 7 == 0) {
                painter.setPen(axisText);
                const QDate date = localDate(days[i].day);
                // Centred under its bar, but never cut by the plot's leading edge.
                QRectF label(centre - 30, area.bottom() + 2, 60, kDateLabelHeight - 2);
                Qt::Alignment align = Qt::AlignHCenter | Qt::AlignTop;
                if (label.left() < area.left()) {
                    label.moveLeft(area.left());
                    align = Qt::AlignLeft | Qt::AlignTop;
                }
                painter.drawText(label, align, QString("%1/%2").arg(date.month()).arg(date.day()));
            }
            const double minutes = static_cast<double>(days[i].seconds) / 60.0;
            const qreal height = std::min(area.height(), area.height() * minutes / scale);
            if (height <= 0) {
                continue;
            }
            const qreal width = std::min(UsageChart::kBarWidth, slot);
            const QRectF bar(centre - width / 2, area.bottom() - height, width, height);
            // Rounded top corners only; the bottom stands square on the axis.
            const qreal r = std::min({UsageChart::kBarCornerRadius, height, width / 2});
            QPainterPath path;
            path.moveTo(bar.bottomLeft());
            path.lineTo(bar.left(), bar.top() + r);
            path.quadTo(bar.left(), bar.top(), bar.left() + r, bar.top());
            path.lineTo(bar.right() - r, bar.top());
            path.quadTo(bar.right(), bar.top(), bar.right(), bar.top() + r);
            path.lineTo(bar.bottomRight());
            path.closeSubpath();
            QColor fill = accent;
            fill.setAlphaF(static_cast<float>(chart_->barOpacity(i)));
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawPath(path);
        }
    }
    painter.setPen(QPen(colors::separator(), 1));
    painter.drawLine(area.bottomLeft(), area.bottomRight());

    if (chart_->showsEmptyText()) {
        painter.setFont(fonts::callout());
        painter.setPen(colors::secondaryText());
        const QPointF centre = area.center() - QPointF(0, 24);
        painter.drawText(QRectF(centre.x() - area.width() / 2, centre.y() - 12, area.width(), 24), Qt::AlignCenter,
                         UsageChart::emptyText());
    }
}

UsageChart::UsageChart(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    auto* title = dimmedLabel(fonts::subheadline(), colors::secondaryText());
    title->setText("この30日の使用時間");
    readout_ = dimmedLabel(fonts::subheadline(), colors::secondaryText());
    readout_->setObjectName("chartReadout");
    header->addWidget(title, 0, Qt::AlignBaseline);
    header->addStretch();
    header->addWidget(readout_, 0, Qt::AlignBaseline);
    column->addLayout(header);
    plot_ = new ChartPlot(this);
    column->addWidget(plot_);
    refreshHeader();
}

QString UsageChart::emptyText() {
    return "会議でカメラを使うと、ここに記録されます";
}

void UsageChart::setDays(std::vector<usage::SeriesEntry> days) {
    days_ = std::move(days);
    refreshHeader();
    plot_->update();
}

void UsageChart::setHovered(std::optional<usage::Date> day) {
    if (hovered_ == day) {
        return;
    }
    hovered_ = day;
    refreshHeader();
    plot_->update();
}

QRectF UsageChart::plotArea() const {
    const QRectF bounds(plot_->rect());
    return QRectF(bounds.left(), bounds.top() + kTopInset, std::max<qreal>(0, bounds.width() - kAxisWidth),
                  std::max<qreal>(0, bounds.height() - kTopInset - kDateLabelHeight));
}

void UsageChart::hoverAt(qreal x) {
    const QRectF area = plotArea();
    if (days_.empty() || area.width() <= 0) {
        setHovered(std::nullopt);
        return;
    }
    const qreal slot = area.width() / static_cast<qreal>(days_.size());
    const auto index = static_cast<long>(std::floor((x - area.left()) / slot));
    if (index < 0 || index >= static_cast<long>(days_.size())) {
        setHovered(std::nullopt);
        return;
    }
    setHovered(usage::startOfDay(days_[static_cast<std::size_t>(index)].day));
}

QString UsageChart::readout() const {
    if (hovered_) {
        for (const auto& entry : days_) {
            if (entry.day == *hovered_) {
                // Month, day and weekday in the dashboard's language, not the process locale's.
                const QDate date = localDate(entry.day);
                return dashboardLocale().toString(date, QString("M月d日(ddd)")) + "  " +
                       qs(usage::durationText(entry.seconds));
            }
        }
    }
    std::int64_t total = 0;
    for (const auto& entry : days_) {
        total += entry.seconds;
    }
    return "合計 " + qs(usage::durationText(total));
}

double UsageChart::barOpacity(std::size_t index) const {
    if (!hovered_ || index >= days_.size() || days_[index].day == *hovered_) {
        return 1.0;
    }
    return kDimmedOpacity;
}

double UsageChart::scaleMaxMinutes() const {
    std::int64_t largest = 0;
    for (const auto& entry : days_) {
        largest = std::max(largest, entry.seconds);
    }
    return std::max(kMinimumScaleMinutes, static_cast<double>(largest) / 60.0);
}

std::vector<int> UsageChart::axisMinutes() const {
    // About three round values: steps of 1, 2 or 5 times a power of ten.
    const double top = scaleMaxMinutes();
    const double raw = top / 3.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * magnitude;
        if (step >= raw) {
            break;
        }
    }
    std::vector<int> values;
    for (double v = 0; v <= top + 1e-9; v += step) {
        values.push_back(static_cast<int>(v));
    }
    return values;
}

bool UsageChart::showsEmptyText() const {
    for (const auto& entry : days_) {
        if (entry.seconds != 0) {
            return false;
        }
    }
    return true;
}

void UsageChart::refreshHeader() {
    readout_->setText(readout());
}

} // namespace orvane::dashboard
