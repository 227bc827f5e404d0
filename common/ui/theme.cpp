#include "common/ui/theme.h"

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

}  // namespace tavro::ui
