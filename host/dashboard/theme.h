#pragma once
// The dashboard's look: Fusion with a dark palette whatever the desktop prefers, the product's
// accent colour, and a Japanese-capable font. Sizes are in device-independent pixels.

#include <QColor>
#include <QFont>
#include <QLocale>

class QApplication;

namespace orvane::dashboard {

namespace colors {
QColor accent(); // sRGB 0.18, 0.90, 0.84
QColor window();
QColor groupBackground(); // the rounded sections of a form
QColor primaryText();
QColor secondaryText();
QColor tertiaryText();
QColor separator();
QColor quaternaryFill();
QColor green();
QColor orange();
} // namespace colors

namespace fonts {
QFont body();
QFont callout();
QFont subheadline();
QFont caption();
QFont title2Semibold();
QFont title3();
QFont headerFont();
QFont monospacedCallout();
} // namespace fonts

// The dashboard speaks Japanese whatever the process locale says: dates it shows follow it.
QLocale dashboardLocale();

// Room between a push button's edge and its text, in device-independent pixels.
inline constexpr int kButtonPaddingX = 12;
inline constexpr int kButtonPaddingY = 5;

// Style, palette and font for the whole application; call once after QApplication exists.
void applyTheme(QApplication& app);

} // namespace orvane::dashboard
