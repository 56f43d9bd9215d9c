// JSON declarations of the engine-core enumerations, for records that hold them.
#pragma once

#include <array>

#include "engine/app/app_info.h"
#include "engine/app/language.h"
#include "engine/util/json/record.h"

namespace engine::app {

// "canary", "sit", "pre", "prod", exactly; also the single-key object form ({"prod": null}).
constexpr auto json_enum(const Env*) {
  using util::json::name;
  return std::array{name("canary", Env::Canary), name("sit", Env::Sit), name("pre", Env::Pre),
                    name("prod", Env::Prod)};
}

// `Language` (for example the keys of per-language text maps): exactly "en", "zh-CN" or "zh-HK";
// another text gives "unknown variant `x`, expected one of `en`, `zh-CN`, `zh-HK`".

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
