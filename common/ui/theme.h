// The look both programs' windows share: colours and the font family list.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace tavro::ui {

inline constexpr const char* BACKGROUND_COLOUR = "#0A0A0A";
inline constexpr const char* ACCENT_COLOUR = "#00FF41";
inline constexpr const char* TEXT_COLOUR = "#FFFFFF";
inline constexpr const char* CONTROL_COLOUR = "#333333";
inline constexpr const char* PRESSED_CONTROL_COLOUR = "#555555";

// Consolas first; on machines without it a monospaced Latin face, then a face with the
// Traditional Chinese forms of the window texts.
QStringList font_families();

// A font of the family list at `points` points.
QFont theme_font(int points, bool bold = false);

// Top-left corner, along one axis, of a window of `extent` pixels centred on a screen of
// `screen` pixels: half the screen less half the window, rounded toward zero.
int centred_origin(int screen, int extent);

}  // namespace tavro::ui
