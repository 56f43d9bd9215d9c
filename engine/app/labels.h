// Label translation: built-in tables of display texts per locale ("zh-CN", "en", "zh-HK"), a
// process-wide translation locale that follows the engine's language, and a lookup that falls back
// from a locale to its shorter parents.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine::app {

using LabelTable = std::unordered_map<std::string_view, std::string_view>;
using LabelTables = std::unordered_map<std::string_view, LabelTable>;

// The shared tables, built once on first access and never changed; read without a lock.
const LabelTables& label_tables();

// The key's text for `locale`, falling back to shorter locales ("en-GB" -> "en"); comparisons are
// exact. The view points into the constant tables.
std::optional<std::string_view> translate_label(std::string_view locale, std::string_view key);

// The key's text in the current translation locale, or the key itself when no table has it.
std::string label_text(std::string_view key);

// The current translation locale ("en" at load). The returned text stays valid while held, even if
// the locale is replaced meanwhile.
std::shared_ptr<const std::string> translation_locale();

// Replaces the translation locale (an atomic swap). Only `set_language` calls it.
void set_translation_locale(std::string_view locale);

}  // namespace engine::app
