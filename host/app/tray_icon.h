#pragma once
// The tray icon (StatusNotifierItem where the desktop offers it, XEmbed otherwise, as Qt
// chooses): its menu opens the dashboard, shows the status line, switches "start at login" and
// quits; a click on the icon opens the dashboard. Where the desktop has no tray, nothing shows
// and the window behaves as before.

#include "host/dashboard/coalesced_refresh.h"
#include "host/receiver/receiver_model.h"

#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orvane::app {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openWindow;
        std::function<void()> quit;
        // The program that the autostart entry starts.
        QString program;
    };

    TrayIcon(std::shared_ptr<ReceiverModel> model, Actions actions, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Puts the icon into the tray (it appears once the desktop has one).
    void show();

    [[nodiscard]] QSystemTrayIcon* icon() const { return icon_; }
    [[nodiscard]] QMenu* menu() const { return menu_; }
    [[nodiscard]] QAction* openAction() const { return open_; }
    // Disabled: it only shows the headline.
    [[nodiscard]] QAction* statusAction() const { return status_; }
    [[nodiscard]] QAction* startAtLoginAction() const { return startAtLogin_; }
    [[nodiscard]] QAction* quitAction() const { return quit_; }

    // Reads the model and the autostart entry again (normally queued after each change).
    void refresh();

private:
    std::shared_ptr<ReceiverModel> model_;
    Actions actions_;
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QAction* open_;
    QAction* status_;
    QAction* startAtLogin_;
    QAction* quit_;
    // Declared last, so it is gone before anything its refresh reads.
    std::unique_ptr<dashboard::CoalescedRefresh> refresher_;
};

} // namespace orvane::app
