#include "common/ui/error_dialog.h"

#include "common/log.h"
#include "common/ui/app_init.h"

#include <QMessageBox>

namespace tavro::ui {

void show_error_dialog(QWidget* parent, const QString& title, const QString& text) {
    if (!has_visible_desktop()) {
        QString one_line = text;
        one_line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        log_error("無法顯示錯誤對話框 [" + title.toStdString() + "]: " + one_line.toStdString());
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    // A parentless box would open behind an always-on-top window.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.setDefaultButton(QMessageBox::Ok);
    box.raise();
    box.activateWindow();
    box.exec();
}

}  // namespace tavro::ui
