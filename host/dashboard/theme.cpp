#include "host/dashboard/theme.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

namespace orvane::dashboard {

namespace {
constexpr const char* kFamily = "Noto Sans CJK JP";
constexpr const char* kMonoFamily = "Noto Sans Mono CJK JP";

QFont sized(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font(kFamily);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Fusion sizes a push button to its text with barely 4 pixels around it, which reads as cramped
// beside the form's generous rows; the button keeps Fusion's look with room of its own.
class DashboardStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override {
        QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
        if (type != CT_PushButton) {
            return size;
        }
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (button == nullptr || button->text.isEmpty()) {
            return size;
        }
        // Whatever Fusion added beyond the text, the text gets at least the padding on each side.
        return size.expandedTo(contents + QSize(2 * kButtonPaddingX, 2 * kButtonPaddingY));
    }
};
} // namespace

namespace colors {
QColor accent() {
    return QColor::fromRgbF(0.18f, 0.90f, 0.84f, 1.0f);
}
QColor window() {
    return QColor(30, 30, 30);
}
QColor groupBackground() {
    return QColor(44, 44, 46);
}
QColor primaryText() {
    return QColor(255, 255, 255);
}
QColor secondaryText() {
    return QColor(235, 235, 245, 153);
}
QColor tertiaryText() {
    return QColor(235, 235, 245, 77);
}
QColor separator() {
    return QColor(84, 84, 88, 153);
}
QColor quaternaryFill() {
    return QColor(118, 118, 128, 46);
}
QColor green() {
    return QColor(48, 209, 88);
}
QColor orange() {
    return QColor(255, 159, 10);
}
} // namespace colors

namespace fonts {
QFont body() {
    return sized(13);
}
QFont callout() {
    return sized(12);
}
QFont subheadline() {
    return sized(11);
}
QFont caption() {
    return sized(10);
}
QFont title2Semibold() {
    return sized(17, QFont::DemiBold);
}
QFont title3() {
    return sized(15);
}
QFont headerFont() {
    return sized(11, QFont::DemiBold);
}
QFont monospacedCallout() {
    QFont font(kMonoFamily);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    return font;
}
} // namespace fonts

QLocale dashboardLocale() {
    return QLocale(QLocale::Japanese, QLocale::Japan);
}

void applyTheme(QApplication& app) {
    app.setStyle(new DashboardStyle(QStyleFactory::create("Fusion")));
    QPalette palette;
    const QColor text = colors::primaryText();
    palette.setColor(QPalette::Window, colors::window());
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(24, 24, 24));
    palette.setColor(QPalette::AlternateBase, colors::groupBackground());
    palette.setColor(QPalette::ToolTipBase, colors::groupBackground());
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, colors::secondaryText());
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(72, 72, 74));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, colors::accent());
    palette.setColor(QPalette::Highlight, colors::accent());
    palette.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
    palette.setColor(QPalette::Link, colors::accent());
    palette.setColor(QPalette::Mid, colors::separator());
    palette.setColor(QPalette::Disabled, QPalette::Text, colors::tertiaryText());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, colors::tertiaryText());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, colors::tertiaryText());
    app.setPalette(palette);
    app.setFont(fonts::body());
}

} // namespace orvane::dashboard
