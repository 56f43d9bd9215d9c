// The process-wide display language. It decides the label translations, the "accept-language"
// header, the quote socket's accept_language and the telemetry "lang" field.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine::app {

// Declared order: "en" (the default), "zh-CN", "zh-HK".
enum class Language : std::uint8_t { En, ZhCN, ZhHK };

// "en", "zh-CN" or "zh-HK", with exactly that capitalisation.
std::string_view language_text(Language language) noexcept;

// The lenient mapping of `set_language`: the three texts in any ASCII letter case; every other
// text (empty, "zh", "zh_CN", " en", …) gives `En`. Never fails.
Language language_from_text(std::string_view text) noexcept;

// Stores the mapped language; when it changed, also switches the label translation locale (while
// the write lock is held). Returns true exactly when the stored value changed. Never fails.
bool set_language(std::string_view text);

// The current language under the read lock; "en" until the first change.
Language current_language();

// The strict reading of a language given as a JSON string's text: "en", "zh-CN" or "zh-HK" byte for
// byte; anything else gives the reader's unknown-variant text
// ("unknown variant `x`, expected one of `en`, `zh-CN`, `zh-HK`").
std::expected<Language, std::string> parse_language(std::string_view text);

// Same length and equal after folding ASCII A-Z to a-z; nothing else is folded.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace engine::app
