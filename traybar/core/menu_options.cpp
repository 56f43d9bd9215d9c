/*
 * Reads the logo menu's options from JSON and picks the menu's appearance. Only a parse failure
 * becomes an error; values of an unexpected shape are skipped or turned into text by textOf.
 */
#include "traybar/core/menu_options.h"

#include <optional>

#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace traybar::core {

namespace {

namespace json = engine::util::json;

// A missing key arrives as null and stays absent, whereas a JSON null is a value and becomes the
// text "null". Strings are returned directly because their JSON form would carry quotes and
// escapes.
std::optional<std::string> textOf(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->as_string();
  return json::to_text(*value);
}

}  // namespace

std::expected<std::vector<MenuOption>, std::string> parseMenuOptions(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  std::vector<MenuOption> options;
  if (!parsed->is_array()) return options;
  for (const auto& element : parsed->as_array()) {
    if (!element.is_object()) continue;
    options.push_back(MenuOption{textOf(element.find("label")).value_or(""), textOf(element.find("id"))});
  }
  return options;
}

// Every name ends up as Aqua or Dark Aqua; only the debug line keeps an unlisted name.
MenuAppearance menuAppearanceFor(std::string_view name) {
  if (name == kAppearanceDarkAqua) return {std::string(kAppearanceDarkAqua), "Dark Aqua mode"};
  if (name == kAppearanceAqua) return {std::string(kAppearanceAqua), "Light mode"};
  if (name == kAppearanceVibrantDark) return {std::string(kAppearanceDarkAqua), "Vibrant Dark mode"};
  return {std::string(kAppearanceAqua), "Other mode: " + std::string(name)};
}

}  // namespace traybar::core
