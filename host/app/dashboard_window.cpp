#include "host/app/dashboard_window.h"

#include "host/app/quit.h"
#include "host/app/shared_receiver.h"
#include "host/dashboard/dashboard.h"

#include <QGuiApplication>
#include <QPointer>
#include <QShortcut>

namespace orvane::app {

namespace {

QPointer<dashboard::Dashboard>& window() {
    static QPointer<dashboard::Dashboard> instance;
    return instance;
}

dashboard::Dashboard* makeWindow() {
    auto* made = new dashboard::Dashboard(sharedReceiver()->model(), dashboard::Page::home);
    made->setAttribute(Qt::WA_DeleteOnClose);
    made->setWindowTitle("Orvane");
    made->resize(720, 700);
    // The desktop's usual keys: Ctrl+W closes the window and leaves Orvane running; Ctrl+Q
    // quits Orvane.
    auto* close = new QShortcut(QKeySequence::Close, made);
    QObject::connect(close, &QShortcut::activated, made, &QWidget::close);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), made);
    QObject::connect(quit, &QShortcut::activated, made, [] { quitApplication(); });
    return made;
}

} // namespace

void showDashboardWindow(const QString& activationToken) {
    auto& shown = window();
    if (shown.isNull()) {
        shown = makeWindow();
    }
    // On Wayland only a token from the desktop lets a window take the focus; Qt reads it from
    // the environment when it asks for activation.
    if (!activationToken.isEmpty() && QGuiApplication::platformName() == "wayland") {
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    }
    if (shown->isMinimized()) {
        shown->showNormal();
    }
    shown->show();
    shown->raise();
    shown->activateWindow();
}

QWidget* dashboardWindow() {
    return window().data();
}

} // namespace orvane::app
