// The desktop's look and the application's icon (desktop.cpp).
#pragma once

#include <cstddef>

namespace yol::shell {

enum class ColorScheme { Desktop, Dark, Light };

// YOL_COLOR_SCHEME=dark|light forces the look (tests, or a user who wants it); anything else follows the desktop.
ColorScheme color_scheme_override(const char* value);

// Sets GTK's dark preference from the override or the settings portal (and follows later
// changes); without a session bus or portal it leaves GTK's own theme choice alone.
void follow_color_scheme();

// Every window's icon: the compiled-in drawing.
void use_application_icon();

// packaging/com.brightfold.yol.svg rendered at 128 × 128 as PNG, generated into the build.
extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;

}  // namespace yol::shell
