#pragma once
// The one dashboard window of the process. A start of orvane while it runs, the tray and the
// relaunch all show this window rather than adding another; closing it deletes it (and with it
// the preview), and the next request makes it anew on the Home page.

#include <QString>

class QWidget;

namespace orvane::app {

// Makes the window if there is none, then shows it, raised and focused. `activationToken` is
// the desktop's token of the start that asked (Wayland's xdg-activation), empty if none.
void showDashboardWindow(const QString& activationToken = {});

// The window while it is open, else nullptr.
[[nodiscard]] QWidget* dashboardWindow();

} // namespace orvane::app
