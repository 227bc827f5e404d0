#include "watchdog/ui/tray_icon.h"

#include <QPainter>
#include <QPolygon>

namespace tavro::watchdog {

QImage create_tray_icon() {
    QImage image(64, 64, QImage::Format_RGB888);
    image.fill(QColor(255, 255, 255));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 100, 0));
    const QPolygon letter_w({QPoint(10, 15), QPoint(22, 45), QPoint(32, 25), QPoint(42, 45), QPoint(54, 15),
                             QPoint(45, 15), QPoint(32, 35), QPoint(19, 15)});
    painter.drawPolygon(letter_w);
    painter.end();
    return image;
}

void run_tray_icon(const TrayIconHost& host, TrayLoop& tray, UiQueue& ui_queue) {
    host.show_icon(create_tray_icon());
    tray.run();
    host.remove_icon();
    ui_queue.push("exit");
}

}  // namespace tavro::watchdog
