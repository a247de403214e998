#include "host/dashboard/home_page.h"

#include "host/dashboard/camera_preview.h"
#include "host/dashboard/form_section.h"
#include "host/dashboard/symbols.h"
#include "host/dashboard/theme.h"
#include "host/dashboard/usage_views.h"
#include "host/status/status_texts.h"
#include "host/usage/usage_summary.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane::dashboard {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class Dot final : public QWidget {
public:
    Dot() { setFixedSize(8, 8); }
    void setOn(bool on) {
        on_ = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor off = colors::secondaryText();
        off.setAlphaF(off.alphaF() * 0.5f);
        painter.setBrush(on_ ? colors::green() : off);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    bool on_ = false;
};

QLabel* secondaryLabel() {
    auto* label = new QLabel;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colors::secondaryText());
    label->setPalette(palette);
    return label;
}

} // namespace

DeviceRow::DeviceRow(Symbol symbol, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(6);
    auto* icon = new QLabel;
    icon->setFixedWidth(24);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(symbolPixmap(symbol, colors::accent(), 18));
    title_ = new QLabel;
    dot_ = new Dot;
    value_ = secondaryLabel();
    value_->setObjectName("deviceValue");
    row->addWidget(icon);
    row->addWidget(title_);
    row->addStretch();
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(value_);
}

void DeviceRow::set(const QString& title, bool flag, const QString& value) {
    title_->setText(title);
    flag_ = flag;
    static_cast<Dot*>(dot_)->setOn(flag);
    value_->setText(value);
}

QString DeviceRow::title() const {
    return title_->text();
}
QString DeviceRow::value() const {
    return value_->text();
}

HomePage::HomePage(std::shared_ptr<ReceiverModel> model, std::function<void()> openSetup, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)) {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(20, 16, 20, 20);
    page->setSpacing(18);

    // Status row.
    auto* statusSection = new FormSection;
    auto* statusRow = new QWidget;
    auto* statusLayout = new QHBoxLayout(statusRow);
    statusLayout->setContentsMargins(0, 6 + 8, 0, 6 + 8);
    statusLayout->setSpacing(18);
    preview_ = new CameraPreview(model_);
    statusLayout->addWidget(preview_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    // The texts stay together, centred beside the preview: without the button the row is taller
    // than they are, and the extra height must not open up between headline and summary.
    column->addStretch(1);
    headline_ = new QLabel;
    headline_->setObjectName("headline");
    headline_->setFont(fonts::title2Semibold());
    headline_->setWordWrap(true);
    summary_ = secondaryLabel();
    summary_->setObjectName("summary");
    summary_->setWordWrap(true);
    // The button's 4 points of space above it go with it when it is hidden.
    actionRow_ = new QWidget;
    auto* actionLayout = new QHBoxLayout(actionRow_);
    actionLayout->setContentsMargins(0, 4, 0, 0);
    action_ = new QPushButton;
    action_->setObjectName("homeAction");
    action_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(action_, &QPushButton::clicked, this, [openSetup] { openSetup(); });
    actionLayout->addWidget(action_, 0, Qt::AlignLeft);
    actionLayout->addStretch();
    column->addWidget(headline_);
    column->addWidget(summary_);
    column->addWidget(actionRow_);
    column->addStretch(1);
    statusLayout->addLayout(column, 1);
    statusSection->addRow(statusRow);
    page->addWidget(statusSection);

    // Devices. No Sidecar row: nothing on Linux attaches a tablet as a display of that kind, so
    // it could only ever read "not in use".
    auto* devices = new FormSection;
    iPadRow_ = new DeviceRow(Symbol::ipadLandscape);
    cameraRow_ = new DeviceRow(Symbol::webCamera);
    devices->addRow(iPadRow_);
    devices->addRow(cameraRow_);
    microphoneRow_ = new DeviceRow(Symbol::mic);
    devices->addRow(microphoneRow_);
    page->addWidget(devices);

    // How a picture of another shape than the camera's 16:9 is framed.
    auto* framingSection = new FormSection("映像の収め方");
    auto* framingRow = new QWidget;
    auto* framingLayout = new QHBoxLayout(framingRow);
    framingLayout->setContentsMargins(0, 6, 0, 6);
    framingLayout->setSpacing(12);
    auto* framingHint = secondaryLabel();
    framingHint->setText("スマートフォンを縦に持ったときや4:3の映像を、ゆがめずにカメラの16:9に収めます。");
    framingHint->setWordWrap(true);
    framing_ = new QComboBox;
    framing_->setObjectName("framingMode");
    for (const auto& [mode, label] : kFramingChoices) {
        framing_->addItem(QString::fromUtf8(label.data(), static_cast<int>(label.size())), static_cast<int>(mode));
    }
    connect(framing_, &QComboBox::activated, this, [this](int index) {
        model_->chooseFramingMode(static_cast<video::FramingMode>(framing_->itemData(index).toInt()));
    });
    framingLayout->addWidget(framingHint, 1);
    framingLayout->addWidget(framing_, 0, Qt::AlignVCenter);
    framingSection->addRow(framingRow);
    page->addWidget(framingSection);

    // Usage.
    auto* usageSection = new FormSection("利用状況");
    auto* tiles = new QWidget;
    auto* tileRow = new QHBoxLayout(tiles);
    tileRow->setContentsMargins(0, 4 + 8, 0, 4);
    tileRow->setSpacing(14);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            tileRow->addWidget(makeSeparator(Qt::Vertical));
        }
        tiles_[i] = new StatTile;
        tileRow->addWidget(tiles_[i], 1, Qt::AlignTop);
    }
    usageSection->addRow(tiles);
    chart_ = new UsageChart;
    usageSection->addRow(chart_);
    page->addWidget(usageSection);
    page->addStretch();

    refresh();
}

void HomePage::refresh() {
    const ReceiverModel& r = *model_;
    const auto state = r.statusInput();
    headline_->setText(qs(r.headline.get()));
    summary_->setText(qs(r.summary.get()));
    if (const auto action = status::homeAction(state)) {
        action_->setText(qs(status::homeActionTitle(*action)));
        action_->setVisible(true);
        actionRow_->setVisible(true);
    } else {
        action_->setVisible(false);
        actionRow_->setVisible(false);
    }
    preview_->refresh();

    iPadRow_->set(qs(status::deviceTitle(state)), r.iPadConnected.get(), qs(status::deviceActivity(state)));
    cameraRow_->set("カメラ「" + qs(r.cameraName.get()) + "」", r.cameraLive.get(), qs(status::cameraActivity(state)));
    microphoneRow_->set("マイク「Orvane マイク」", r.microphoneLive.get(),
                        qs(status::microphoneActivity(state, r.microphoneRecording.get(), r.microphoneLive.get(),
                                                      r.microphoneFailure.get())));
    if (const int index = framing_->findData(static_cast<int>(r.framingMode.get())); index != framing_->currentIndex()) {
        framing_->setCurrentIndex(index);
    }

    // Figures of the moment: the day may have changed since the last redraw.
    const auto now = r.currentDate();
    const auto& u = r.usage.get();
    const auto today = usage::dayKey(now);
    const auto todaySeconds = u.seconds.count(today) != 0 ? u.seconds.at(today) : 0;
    const auto runs = usage::streaks(now, u.seconds);
    tiles_[0]->set("今日", usage::durationParts(todaySeconds));
    tiles_[1]->set("これまでの合計", usage::durationParts(usage::mapTotal(u.seconds)));
    tiles_[2]->set("使った回数", {{std::to_string(usage::mapTotal(u.starts)), "回"}});
    tiles_[3]->set("連続して使った日", {{std::to_string(runs.current), "日"}},
                   "最長 " + QString::number(runs.longest) + "日");
    chart_->setDays(usage::dailySeries(30, now, u.seconds));
}

} // namespace orvane::dashboard
