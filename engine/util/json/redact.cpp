/*
 * Builds a copy of a JSON value in which secret members are masked, for use in log lines. The copy
 * is made recursively: arrays and objects are rebuilt piece by piece, and each member name is
 * judged before its value is visited. The input is left unchanged.
 */
#include "engine/util/json/redact.h"

#include <algorithm>

#include "engine/util/text/ascii.h"

namespace engine::util::json {
namespace {

bool contains_nocase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return util::text::ascii_lower(a) == util::text::ascii_lower(b); });
  return it != text.end();
}

}  // namespace

bool is_secret_field_name(std::string_view name) noexcept {
  // "otp" only as the whole name: as a part it would mask names such as "footprint".
  bool otp = name.size() == 3 && contains_nocase(name, "otp");
  return otp || contains_nocase(name, "token") || contains_nocase(name, "password");
}

Value redact_for_log(const Value& value, const std::unordered_set<std::string>& extra) {
  if (value.is_array()) {
    Array out;
    out.reserve(value.as_array().size());
    for (const auto& e : value.as_array()) out.push_back(redact_for_log(e, extra));
    return Value(std::move(out));
  }
  if (value.is_object()) {
    Object out;
    out.reserve(value.as_object().size());
    for (const auto& m : value.as_object()) {
      // A masked value is replaced whole without descending into it, so {"OTP":{"x":1}} loses its
      // inner object too. Names in extra must match exactly, letter case included.
      if (is_secret_field_name(m.key) || extra.contains(m.key)) out.push_back({m.key, Value(redacted)});
      else out.push_back({m.key, redact_for_log(m.value, extra)});
    }
    return Value(std::move(out));
  }
  return value;
}

}  // namespace engine::util::json
