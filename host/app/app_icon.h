#pragma once
// Orvane's own icon (packaging/orvane.svg), for the window, the tray and the desktop entry.

#include <QIcon>

namespace orvane::app {

// The icon drawn from the SVG at the sizes desktops ask for; needs the QGuiApplication.
[[nodiscard]] QIcon appIcon();

} // namespace orvane::app
