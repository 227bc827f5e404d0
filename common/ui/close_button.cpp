#include "common/ui/close_button.h"

#include "common/error.h"
#include "common/log.h"
#include "common/ui/theme.h"

#include <QIcon>
#include <exception>

namespace tavro::ui {
namespace {

// Raised when the icon image cannot be decoded, or the button cannot take it.
class IconUnavailable : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "IconUnavailable"; }
};

QPushButton* create_icon_button(QWidget* parent, std::string_view icon_base64) {
    const QPixmap pixmap = pixmap_from_base64_gif(icon_base64);
    if (pixmap.isNull()) throw IconUnavailable("the close icon cannot be decoded");
    QIcon icon(pixmap);
    if (icon.isNull()) throw IconUnavailable("the close icon cannot be made into a button icon");
    auto* button = new QPushButton(parent);
    button->setIcon(icon);
    button->setIconSize(pixmap.size());
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(icon_button_style());
    return button;
}

QPushButton* create_text_button(QWidget* parent, const QString& text, bool themed) {
    auto* button = new QPushButton(text, parent);
    if (themed) {
        button->setFlat(true);
        button->setFont(theme_font(10));
        button->setStyleSheet(text_button_style());
    }
    return button;
}

}  // namespace

QString icon_button_style() {
    return QStringLiteral("QPushButton { background-color: %1; border: 0px; padding: 2px; }"
                          "QPushButton:pressed { background-color: %2; }")
        .arg(QLatin1String(BACKGROUND_COLOUR), QLatin1String(CONTROL_COLOUR));
}

QString text_button_style() {
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 0px; padding: 2px 10px; }"
                          "QPushButton:pressed { background-color: %3; color: %2; }")
        .arg(QLatin1String(CONTROL_COLOUR), QLatin1String(TEXT_COLOUR), QLatin1String(PRESSED_CONTROL_COLOUR));
}

QPushButton* create_close_button(QWidget* parent, const CloseButtonTexts& texts, std::function<void()> on_click,
                                 std::string_view icon_base64) {
    QPushButton* button = nullptr;
    try {
        button = create_icon_button(parent, icon_base64);
    } catch (const IconUnavailable&) {
        log_warning(texts.icon_failed_warning);
        button = create_text_button(parent, texts.fallback_text, true);
    } catch (const std::exception& e) {
        if (texts.unexpected_failure_prefix.empty()) {
            log_warning(texts.icon_failed_warning);
            button = create_text_button(parent, texts.fallback_text, true);
        } else {
            log_error(texts.unexpected_failure_prefix + describe(e));
            button = create_text_button(parent, texts.fallback_text, false);
        }
    }
    QObject::connect(button, &QPushButton::clicked, button, [on_click = std::move(on_click)] {
        if (on_click) on_click();
    });
    return button;
}

}  // namespace tavro::ui
