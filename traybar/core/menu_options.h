// The logo menu: its options as sent in "updateMenuOptions", and the menu's appearance.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "traybar/core/status_ui.h"

namespace traybar::core {

// Parses the JSON text of "updateMenuOptions" (a bare top-level value is allowed). The error is the
// parser's description, for "Error parsing JSON: %@".
//
// Text that parses but is not an array of {"label", "id"} texts never fails: a value other than an
// array gives no options (an empty menu opens), elements other than objects are skipped, a label
// or id of another type is shown as its JSON text, a missing label is the empty text and a missing
// id stays absent (reported as "(null)" when chosen).
std::expected<std::vector<MenuOption>, std::string> parseMenuOptions(std::string_view json);

// The menu's appearance chosen by the application's effective appearance, with the debug line
// that names the choice.
struct MenuAppearance {
  std::string name;
  std::string debugLine;
  friend bool operator==(const MenuAppearance&, const MenuAppearance&) = default;
};
MenuAppearance menuAppearanceFor(std::string_view effectiveAppearanceName);

inline constexpr std::string_view kAppearanceAqua = "NSAppearanceNameAqua";
inline constexpr std::string_view kAppearanceDarkAqua = "NSAppearanceNameDarkAqua";
inline constexpr std::string_view kAppearanceVibrantDark = "NSAppearanceNameVibrantDark";

}  // namespace traybar::core
