/*
 * Turns a JSON object into a map of texts for both public readers. The members are first gathered
 * by key, which settles repeats, and then converted one by one according to their kind. Blank
 * texts drop out silently, while null, arrays and objects leave a debug line under the caller's
 * target.
 */
#include <string>

#include "engine/helper/decode/text_map_impl.h"
#include "engine/log/log.h"
#include "engine/util/json/write.h"

namespace engine::helper::decode::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool has_non_space(std::string_view s) {
  // The text is valid UTF-8 (the parser checked it).
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits: E3 80 80 starts as 3 and becomes U+3000, which is
    // white space. The size check keeps the read inside the view.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

util::json::ReadResult<TextMap> read_text_map(const util::json::Value& value, std::string_view target) {
  namespace json = util::json;
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  // A repeated key is replaced before anything is converted, so a later null removes an earlier text.
  std::unordered_map<std::string_view, const json::Value*> members;
  // The map holds views and pointers into `value`, so it copies no text and must not outlive it.
  members.reserve(value.as_object().size());
  for (const auto& m : value.as_object()) members.insert_or_assign(std::string_view(m.key), &m.value);

  TextMap out;
  out.reserve(members.size());
  for (const auto& [key, v] : members) {
    switch (v->kind()) {
      case json::Kind::string:
        if (has_non_space(v->as_string())) out.emplace(key, v->as_string());
        break;
      case json::Kind::unsigned_integer: out.emplace(key, std::to_string(v->as_u64())); break;
      case json::Kind::signed_integer: out.emplace(key, std::to_string(v->as_i64())); break;
      case json::Kind::floating: out.emplace(key, json::format_double(v->as_double())); break;
      case json::Kind::boolean: out.emplace(key, v->as_bool() ? "1" : "0"); break;
      // Reached by null, arrays and objects; a repeat that was replaced is no longer in `members`
      // and logs nothing.
      default: LOG_DEBUG(target, "ignore non-string-able value: {}", json::to_text(*v));
    }
  }
  return out;
}

}  // namespace engine::helper::decode::detail
