// JSON reading of `Language` for records (for example per-language text maps): exactly "en",
// "zh-CN" or "zh-HK"; another text gives "unknown variant `x`, expected one of `en`, `zh-CN`,
// `zh-HK`", another JSON value the reader's type error.
#pragma once

#include <array>

#include "engine/app/language.h"
#include "engine/util/json/record.h"

namespace engine::app {

constexpr auto json_enum(const Language*) {
  using util::json::name;
  return std::array{name("en", Language::En), name("zh-CN", Language::ZhCN), name("zh-HK", Language::ZhHK)};
}

// A JSON string only (the single-key object form of other enumerations is not taken).
inline util::json::ReadResult<Language> read_language(const util::json::Value& value) {
  if (!value.is_string()) return std::unexpected(util::json::invalid_type(value, "a string"));
  return util::json::read_enum<Language>(value);
}

}  // namespace engine::app
