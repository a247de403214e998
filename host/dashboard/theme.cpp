#include "host/dashboard/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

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
} // namespace

namespace colors {
QColor accent() { return QColor::fromRgbF(0.18f, 0.90f, 0.84f, 1.0f); }
QColor window() { return QColor(30, 30, 30); }
QColor groupBackground() { return QColor(44, 44, 46); }
QColor primaryText() { return QColor(255, 255, 255); }
QColor secondaryText() { return QColor(235, 235, 245, 153); }
QColor tertiaryText() { return QColor(235, 235, 245, 77); }
QColor separator() { return QColor(84, 84, 88, 153); }
QColor quaternaryFill() { return QColor(118, 118, 128, 46); }
QColor green() { return QColor(48, 209, 88); }
QColor orange() { return QColor(255, 159, 10); }
} // namespace colors

namespace fonts {
QFont body() { return sized(13); }
QFont callout() { return sized(12); }
QFont subheadline() { return sized(11); }
QFont caption() { return sized(10); }
QFont title2Semibold() { return sized(17, QFont::DemiBold); }
QFont title3() { return sized(15); }
QFont headerFont() { return sized(11, QFont::DemiBold); }
QFont monospacedCallout() {
    QFont font(kMonoFamily);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    return font;
}
} // namespace fonts

void applyTheme(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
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
