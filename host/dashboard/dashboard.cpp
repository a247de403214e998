#include "host/dashboard/dashboard.h"

#include "platform/log/log_file.h"
#include "host/dashboard/camera_preview.h"
#include "host/dashboard/desktop_actions.h"
#include "host/dashboard/home_page.h"
#include "host/dashboard/log_page.h"
#include "host/dashboard/setup_page.h"
#include "host/dashboard/symbols.h"
#include "host/dashboard/theme.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace orvane::dashboard {

namespace {

QString pickerStyle() {
    const QColor accent = colors::accent();
    return QString("QPushButton { background: rgb(58,58,60); color: white; border: none; padding: 4px 16px; "
                   "min-width: 64px; }"
                   "QPushButton#first { border-top-left-radius: 6px; border-bottom-left-radius: 6px; }"
                   "QPushButton#last { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }"
                   "QPushButton:checked { background: rgb(%1,%2,%3); color: black; }")
        .arg(accent.red())
        .arg(accent.green())
        .arg(accent.blue());
}

} // namespace

Dashboard::Dashboard(std::shared_ptr<ReceiverModel> model, Page page, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      page_(page) {
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The toolbar: the picker in the centre, the page's own button at the trailing edge.
    auto* bar = new QWidget;
    bar->setObjectName("toolbar");
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    auto* segments = new QWidget;
    segments->setAccessibleName("表示");
    segments->setStyleSheet(pickerStyle());
    auto* segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(1);
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    for (auto each : kAllPages) {
        const auto name = pageName(each);
        auto* button = new QPushButton(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        button->setCheckable(true);
        if (each == kAllPages.front()) {
            button->setObjectName("first");
        } else if (each == kAllPages.back()) {
            button->setObjectName("last");
        }
        button->setFocusPolicy(Qt::TabFocus);
        picker_->addButton(button, static_cast<int>(each));
        segmentLayout->addWidget(button);
    }
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) { setPage(static_cast<Page>(id)); });
    reveal_ = new QPushButton("ファイルマネージャーで表示");
    reveal_->setObjectName("revealLog");
    reveal_->setIcon(QIcon(symbolPixmap(Symbol::folder, colors::primaryText(), 16)));
    connect(reveal_, &QPushButton::clicked, this, [] { revealFile(logFileURL()); });
    // Equal space on both sides keeps the picker centred whether or not the button shows.
    auto* leading = new QWidget;
    auto* trailing = new QWidget;
    auto* trailingLayout = new QHBoxLayout(trailing);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->addStretch();
    trailingLayout->addWidget(reveal_);
    barLayout->addWidget(leading, 1);
    barLayout->addWidget(segments, 0);
    barLayout->addWidget(trailing, 1);
    layout->addWidget(bar);

    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(content_, 1);

    refresher_ = std::make_unique<CoalescedRefresh>(this, *model_, [this] { refresh(); });
    showPage(page_);
}

Dashboard::~Dashboard() {
    refresher_.reset();
}

QAbstractButton* Dashboard::pickerButton(Page page) const {
    return picker_->button(static_cast<int>(page));
}

void Dashboard::setPage(Page page) {
    if (page == page_ && current_ != nullptr) {
        pickerButton(page)->setChecked(true);
        return;
    }
    page_ = page;
    showPage(page);
}

void Dashboard::showPage(Page page) {
    pickerButton(page)->setChecked(true);
    reveal_->setVisible(page == Page::log);
    // The old page goes at once, so that Home's preview unregisters before the new page shows;
    // deletion itself waits for the event loop, since a button of that page may be calling.
    if (current_ != nullptr) {
        current_->hide();
        content_->removeWidget(current_);
        current_->deleteLater();
        if (home_ != nullptr) {
            // The preview leaves now rather than when the event loop deletes the page.
            home_->preview()->surface()->tearDown();
        }
    }
    home_ = nullptr;
    setup_ = nullptr;
    log_ = nullptr;
    QPointer<Dashboard> self(this);
    switch (page) {
    case Page::home:
        home_ = new HomePage(model_, [self] {
            if (self) {
                // Queued: the button that asks is part of the page being replaced.
                QMetaObject::invokeMethod(
                    self, [self] { self->setPage(Page::setup); }, Qt::QueuedConnection);
            }
        });
        break;
    case Page::setup:
        setup_ = new SetupPage(model_);
        break;
    case Page::log:
        log_ = new LogPage;
        break;
    }
    if (page == Page::log) {
        current_ = log_;
    } else {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(home_ != nullptr ? static_cast<QWidget*>(home_) : static_cast<QWidget*>(setup_));
        current_ = scroll;
    }
    content_->addWidget(current_);
}

void Dashboard::refresh() {
    if (home_ != nullptr) {
        home_->refresh();
    }
    if (setup_ != nullptr) {
        setup_->refresh();
    }
}

} // namespace orvane::dashboard
