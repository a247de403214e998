#include "host/dashboard/form_section.h"

#include "host/dashboard/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace orvane::dashboard {

namespace {

class Panel final : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::groupBackground());
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

class Line final : public QFrame {
public:
    explicit Line(Qt::Orientation orientation) {
        if (orientation == Qt::Horizontal) {
            setFixedHeight(1);
        } else {
            setFixedWidth(1);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), colors::separator());
    }
};

} // namespace

QFrame* makeSeparator(Qt::Orientation orientation) {
    return new Line(orientation);
}

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header);
        title->setObjectName("sectionHeader");
        title->setFont(fonts::headerFont());
        QPalette palette = title->palette();
        palette.setColor(QPalette::WindowText, colors::secondaryText());
        title->setPalette(palette);
        title->setContentsMargins(10, 0, 10, 0);
        layout->addWidget(title);
    }
    panel_ = new Panel;
    rows_ = new QVBoxLayout(panel_);
    rows_->setContentsMargins(14, 4, 14, 4);
    rows_->setSpacing(0);
    layout->addWidget(panel_);
}

void FormSection::addRow(QWidget* row) {
    if (rows_->count() > 0) {
        rows_->addWidget(makeSeparator(Qt::Horizontal));
    }
    rows_->addWidget(row);
}

} // namespace orvane::dashboard
