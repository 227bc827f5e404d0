#include "updater/ui/updater_ui.h"

#include "common/log.h"
#include "common/ui/close_button.h"
#include "common/ui/theme.h"
#include "updater/worker/update_worker.h"

#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace tavro::updater {
namespace {

constexpr int INNER_WIDTH = WINDOW_WIDTH - 2 * WINDOW_PADDING;

QString background_style(const char* selector) {
    return QStringLiteral("%1 { background-color: %2; }").arg(QLatin1String(selector), QLatin1String(ui::BACKGROUND_COLOUR));
}

}  // namespace

UpdaterUI::UpdaterUI(const Settings& settings)
    : settings_(std::make_shared<const Settings>(settings)),
      queue_(std::make_shared<TextQueue>()),
      exit_requested_(std::make_shared<Event>()) {
    root_ = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    root_->setAttribute(Qt::WA_DeleteOnClose);  // any close ends run()
    root_->setWindowTitle(QStringLiteral("應用程式更新"));
    root_->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root_->setObjectName(QStringLiteral("root"));
    root_->setStyleSheet(background_style("QWidget#root"));
    QPalette palette = root_->palette();
    palette.setColor(QPalette::Window, QColor(ui::BACKGROUND_COLOUR));
    root_->setPalette(palette);
    root_->setAutoFillBackground(true);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        root_->move(ui::centred_origin(area.width(), WINDOW_WIDTH), ui::centred_origin(area.height(), WINDOW_HEIGHT));
    }

    auto* outer = new QVBoxLayout(root_);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(root_);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setStyleSheet(background_style("QFrame#frame"));
    outer->addWidget(frame);

    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(WINDOW_PADDING, WINDOW_PADDING, WINDOW_PADDING, WINDOW_PADDING);
    column->setSpacing(0);

    // One line, never wrapped: as wide as the inside of the padding, so a longer text stays
    // centred and is cut off at both ends.
    status_label_ = new QLabel(QStringLiteral("正在初始化..."), frame);
    status_label_->setWordWrap(false);
    status_label_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    status_label_->setFixedWidth(INNER_WIDTH);
    status_label_->setFont(ui::theme_font(11));
    status_label_->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; }")
                                     .arg(QLatin1String(ui::ACCENT_COLOUR), QLatin1String(ui::BACKGROUND_COLOUR)));
    column->addWidget(status_label_, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    progress_bar_ = new BlockProgressBar(INNER_WIDTH, frame);
    column->addWidget(progress_bar_, 0, Qt::AlignHCenter);
    column->addSpacing(5 + 5);

    cancel_button_ = ui::create_close_button(frame,
                                             {QStringLiteral("Cancel"), "無法載入取消圖示，將使用文字按鈕替代。",
                                              "建立取消按鈕時發生未預期錯誤: "},
                                             [this] { force_exit(); });
    column->addWidget(cancel_button_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    root_->show();
}

UpdaterUI::~UpdaterUI() {
    delete root_.data();
}

void UpdaterUI::update_status(const std::string& message) {
    if (status_label_ != nullptr && root_) status_label_->setText(QString::fromStdString(message));
}

void UpdaterUI::start_update_check() {
    update_status("正在檢查更新...");
    progress_bar_->start(BAR_STEP_MS);
    std::thread worker([settings = settings_, queue = queue_, exit_requested = exit_requested_] {
        try {
            run_update_logic(*settings, *queue, *exit_requested);
        } catch (...) {
            // The worker reports its own failures; nothing may end the process from here.
        }
    });
    thread_ = worker.get_id();
    worker.detach();  // never joined: the process may end with the worker anywhere
    QTimer::singleShot(POLL_INTERVAL_MS, root_, [this] { process_queue(); });
}

void UpdaterUI::process_queue() {
    if (!root_) return;
    // Exceptions must not cross Qt's event loop: the failure ends the window and run()
    // hands it to the main flow.
    try {
        show_newest_message();
    } catch (...) {
        failure_ = std::current_exception();
        close_and_exit();
        return;
    }
    if (root_) QTimer::singleShot(POLL_INTERVAL_MS, root_, [this] { process_queue(); });
}

void UpdaterUI::show_newest_message() {
    const auto newest = queue_->take_newest();
    if (newest && !newest->empty()) {
        if (*newest == "UPDATE_COMPLETE") {
            progress_bar_->stop();
            update_status("更新完成。正在啟動 Watchdog...");
            QTimer::singleShot(CLOSE_DELAY_COMPLETE_MS, root_, [this] { close_and_exit(); });
        } else if (*newest == "UPDATE_NOT_NEEDED") {
            progress_bar_->stop();
            update_status("已是最新版本。正在啟動 Watchdog...");
            QTimer::singleShot(CLOSE_DELAY_NOT_NEEDED_MS, root_, [this] { close_and_exit(); });
        } else {
            update_status(*newest);
        }
    }
}

void UpdaterUI::close_and_exit() {
    if (!root_) return;
    root_->hide();
    // Deleted by the event loop: this may run inside one of the window's own handlers.
    root_->deleteLater();
}

void UpdaterUI::force_exit() {
    log_warning("使用者點擊取消按鈕，強制退出更新。");
    exit_requested_->set();
    close_and_exit();
}

void UpdaterUI::run() {
    if (!root_) return;
    QEventLoop loop;
    QObject::connect(root_, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace tavro::updater
