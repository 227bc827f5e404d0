#include "watchdog/ui/tray_ui.h"

#include "common/error.h"
#include "common/log.h"
#include "common/ui/app_init.h"
#include "watchdog/ui/menu_commands.h"
#include "watchdog/ui/tray_icon.h"
#include "watchdog/ui/ui_queue.h"

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <thread>

namespace tavro::watchdog {
namespace {

// Whether an icon can be shown now or later. Under X11 Qt embeds the icon as soon as a
// tray host appears, so the icon is made even while there is none; platforms without any
// tray (offscreen, minimal) get no icon at all.
bool tray_possible() {
    return QSystemTrayIcon::isSystemTrayAvailable() ||
           QGuiApplication::platformName().compare(QLatin1String("xcb"), Qt::CaseInsensitive) == 0;
}

// The icon and its menu, on the UI thread. Left alive until the process ends, so that a
// request from the tray thread always finds them.
struct TrayWidgets {
    QSystemTrayIcon* icon = nullptr;
    QMenu* menu = nullptr;

    void show(QWidget* root, const QImage& image, TrayLoop& tray, UiQueue& ui_queue) {
        if (icon != nullptr || !tray_possible()) return;
        menu = new QMenu(root);
        QAction* status = menu->addAction(QStringLiteral("狀態"));
        QAction* view_log = menu->addAction(QStringLiteral("查看日誌"));
        QAction* close_app = menu->addAction(QStringLiteral("關閉主程式"));
        menu->addSeparator();
        QAction* exit = menu->addAction(QStringLiteral("關閉 Watchdog"));
        menu->setDefaultAction(status);

        UiQueue* queue = &ui_queue;
        auto show_status = [&tray, queue] { tray.post([queue] { on_show_status(queue); }); };
        QObject::connect(status, &QAction::triggered, menu, show_status);
        QObject::connect(view_log, &QAction::triggered, menu, [&tray] { tray.post(on_view_log); });
        QObject::connect(close_app, &QAction::triggered, menu, [&tray] { tray.post(on_close_main_app); });
        QObject::connect(exit, &QAction::triggered, menu, [&tray] { tray.post([&tray] { on_exit(tray); }); });

        icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image)), root);
        icon->setObjectName(QStringLiteral("Watchdog"));
        icon->setToolTip(QStringLiteral("應用程式守護中"));
        icon->setContextMenu(menu);
        // Every click on the icon is the default item; a quick second click arrives as a
        // double click and counts as well.
        QObject::connect(icon, &QSystemTrayIcon::activated, menu, [show_status](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) show_status();
        });
        icon->show();
    }

    void remove() {
        if (menu != nullptr) menu->hide();
        if (icon != nullptr) icon->hide();
    }
};

}  // namespace

bool TrayUserInterface::run() {
    QApplication* app = nullptr;
    try {
        app = &ui::create_application("watchdog", [](const std::string& message) {
            log_critical("無法建立使用者介面: " + message);
        });
    } catch (const std::exception& e) {
        log_critical("無法建立使用者介面: " + describe(e));
        return false;
    }

    // Never shown, never destroyed: it owns the status windows and the tray widgets.
    auto* root = new QWidget;
    root->hide();
    auto* widgets = new TrayWidgets;

    TrayIconHost host{
        [this, root, widgets](const QImage& image) {
            QMetaObject::invokeMethod(root, [this, root, widgets, image] { widgets->show(root, image, tray_, ui_queue_); },
                                      Qt::QueuedConnection);
        },
        [root, widgets] { QMetaObject::invokeMethod(root, [widgets] { widgets->remove(); }, Qt::QueuedConnection); },
    };
    std::thread([this, host] { run_tray_icon(host, tray_, ui_queue_); }).detach();

    process_ui_queue(root, ui_queue_);
    app->exec();
    widgets->remove();
    return true;
}

}  // namespace tavro::watchdog
