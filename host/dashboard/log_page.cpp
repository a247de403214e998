#include "host/dashboard/log_page.h"

#include "platform/log/log_file.h"
#include "host/dashboard/log_text.h"
#include "host/dashboard/theme.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace orvane::dashboard {

LogPage::LogPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QPlainTextEdit;
    view_->setReadOnly(true);
    view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view_->setFont(fonts::monospacedCallout());
    view_->setFrameShape(QFrame::NoFrame);
    view_->setPlaceholderText(placeholder());
    view_->document()->setDocumentMargin(16);
    view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(view_);
    tick_ = new QTimer(this);
    tick_->setInterval(kRefreshMs);
    connect(tick_, &QTimer::timeout, this, &LogPage::refreshLog);
}

void LogPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        refreshLog();
        tick_->start();
    }
}

void LogPage::refreshLog() {
    auto shown = readLogTail(logFileURL());
    if (!shown || *shown == text_) {
        return;
    }
    text_ = std::move(*shown);
    ++redraws_;
    auto* bar = view_->verticalScrollBar();
    const bool atBottom = redraws_ == 1 || bar->value() >= bar->maximum() - 4;
    view_->setPlainText(QString::fromStdString(text_));
    if (atBottom) {
        bar->setValue(bar->maximum());
    }
}

} // namespace orvane::dashboard
