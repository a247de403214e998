#include "host/app/tray_icon.h"

#include "host/app/app_icon.h"
#include "host/app/autostart.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

namespace orvane::app {

TrayIcon::TrayIcon(std::shared_ptr<ReceiverModel> model, Actions actions, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      actions_(std::move(actions)) {
    // The menu has no parent widget: it belongs to this object.
    menu_ = new QMenu;
    open_ = menu_->addAction("ダッシュボードを開く");
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    menu_->addSeparator();
    startAtLogin_ = menu_->addAction("ログイン時に起動");
    startAtLogin_->setCheckable(true);
    menu_->addSeparator();
    quit_ = menu_->addAction("終了");

    connect(open_, &QAction::triggered, this, [this] { actions_.openWindow(); });
    connect(startAtLogin_, &QAction::triggered, this, [this](bool on) {
        setStartAtLogin(on, actions_.program);
        // Shows what the file now says, also when it could not be changed.
        startAtLogin_->setChecked(startsAtLogin());
    });
    connect(quit_, &QAction::triggered, this, [this] { actions_.quit(); });
    // The menu is read afresh each time it opens: the entry may have been removed by hand.
    connect(menu_, &QMenu::aboutToShow, this, [this] { refresh(); });

    icon_ = new QSystemTrayIcon(appIcon(), this);
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            actions_.openWindow();
        }
    });

    refresher_ = std::make_unique<dashboard::CoalescedRefresh>(this, *model_, [this] { refresh(); });
    refresh();
}

TrayIcon::~TrayIcon() {
    refresher_.reset();
    delete menu_;
}

void TrayIcon::show() {
    icon_->show();
}

void TrayIcon::refresh() {
    const QString headline = QString::fromStdString(model_->headline.get());
    status_->setText(headline);
    icon_->setToolTip("Orvane\n" + headline);
    startAtLogin_->setChecked(startsAtLogin());
}

} // namespace orvane::app
