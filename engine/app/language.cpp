#include "engine/app/language.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/app/labels.h"

namespace engine::app {
namespace {

constexpr std::array<std::string_view, 3> language_texts = {"en", "zh-CN", "zh-HK"};

// Function-local so that a use from another file's static initialiser finds it constructed.
std::shared_mutex& language_lock() {
  static std::shared_mutex lock;
  return lock;
}
Language current = Language::En;  // constant-initialised; agrees with the translation locale's "en"

}  // namespace

std::string_view language_text(Language language) noexcept {
  return language_texts[static_cast<std::size_t>(language)];
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Language language_from_text(std::string_view text) noexcept {
  for (auto language : {Language::En, Language::ZhCN, Language::ZhHK})
    if (eq_ignore_ascii_case(text, language_text(language))) return language;
  return Language::En;
}

bool set_language(std::string_view text) {
  const Language wanted = language_from_text(text);
  std::unique_lock lock(language_lock());
  if (wanted == current) return false;
  current = wanted;
  // Under the write lock, so the locale and the language change together for writers; readers of
  // labels take no lock and may see the new locale a moment early.
  set_translation_locale(language_text(wanted));
  return true;
}

Language current_language() {
  std::shared_lock lock(language_lock());
  return current;
}

std::expected<Language, std::string> parse_language(std::string_view text) {
  for (auto language : {Language::En, Language::ZhCN, Language::ZhHK})
    if (text == language_text(language)) return language;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `en`, `zh-CN`, `zh-HK`", text));
}

}  // namespace engine::app
