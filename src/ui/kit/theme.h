#pragma once
// The GUI's theme: named colours and sizes over the toolkit's palette, whose
// light or dark variant follows the desktop (the palette's window
// lightness), with `dialTheme`'s overrides, and a watcher of palette
// changes. UI thread only, except themeColorNRGBA's fallback.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include <QColor>
#include <QObject>

namespace ui {

enum class Variant { Light, Dark };

// Dark when the palette's window colour is dark.
Variant themeVariant();
// Colours by name: "foreground", "background", "disabled", "error",
// "primary", "button", "hover", "overlayBackground" (tips: #2E3238 dark,
// #F7F7F8 light), "separator" (#8A8F98, dialTheme's), any other name the
// foreground.
QColor themeColor(std::string_view name);
// Sizes by name: "padding" 4, "inputBorder" 3, "innerPadding" 12 (dialTheme),
// "text" 14, "captionText" 11, "iconInline" 20, anything else 4.
int themeSize(std::string_view name);
// The colour in 8-bit channels; (204, 204, 204, 255) before the toolkit
// application exists.
std::array<std::uint8_t, 4> themeColorNRGBA(std::string_view name);

// While a dialog is shown the application uses the toolkit's default theme:
// the sizes and the separator colour that dialTheme overrides read as the
// toolkit's own ("padding" 6, "inputBorder" 1, "innerPadding" 8, "separator"
// the palette's mid colour). Counted, so nested dialogs restore once the last
// one closes.
void enterDefaultTheme();
void leaveDefaultTheme();
bool defaultThemeActive();

// Calls fn on the UI thread after every palette change of the application
// (a desktop switching between light and dark). Lives as long as `owner`.
void watchThemeChanges(QObject* owner, std::function<void()> fn);

}  // namespace ui
