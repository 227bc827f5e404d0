#include "common/ui/theme.h"

#include <cmath>

namespace tavro::ui {

QStringList font_families() {
    return {QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
            QStringLiteral("Noto Sans Mono CJK TC"), QStringLiteral("Noto Sans CJK TC")};
}

QFont theme_font(int points, bool bold) {
    QFont font;
    font.setFamilies(font_families());
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

int centred_origin(int screen, int extent) {
    return static_cast<int>(std::trunc(screen / 2.0 - extent / 2.0));
}

}  // namespace tavro::ui
