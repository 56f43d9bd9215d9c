// UTF-8 validation shared by every reader of outside text (environment variables, file names,
// system facts, JSON strings).
#pragma once

#include <string_view>

namespace engine::util::text {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace engine::util::text
