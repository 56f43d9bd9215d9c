// Tolerant reading of the records that reach the engine as JSON: one bad value costs as little as
// possible. A field under read-or-default takes its type's default, a list drops the elements that
// fail, and integers, texts, booleans, decimals and enumerations are accepted in more than one
// JSON form. Log target: "engine::helper::decode::de".
//
// Every reader works on an already parsed Value and fits `.read_with(…)` of a record field
// (engine/util/json/record.h); the *_text forms read one value from a JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/util/decimal.h"
#include "engine/util/json/record.h"

namespace engine::helper::decode::de {

namespace json = engine::util::json;
using json::ReadResult;
using json::Value;

// Read-or-default for T (a field or a whole record): null gives T's default silently; a value that
// fails gives the default and logs "fail to deserialize and fallback to default: {}" at ERROR.
// The reader defaults to T's own; pass one to use another rule.
template <class T, class F = json::detail::UseTypeReader>
T read_or_default(const Value& value, const F& reader = {}, const json::Context& context = {}) {
  return json::read_or_default_with<T>(value, context, reader);
}

// A list whose elements that fail are dropped, each with the INFO line
// "skip element due to deserializing error: {}". Only a value that is not an array fails
// ("array with maybe-error elements").
template <class T, class F = json::detail::UseTypeReader>
ReadResult<std::vector<T>> read_list_skip_bad(const Value& value, const F& reader = {},
                                              const json::Context& context = {}) {
  return json::read_list_skip_bad_with<T>(value, context, reader);
}

// The same rules as field readers: `.read_with(de::or_default<Mode>)`, `.read_with(de::skip_bad<Holding>)`.
// F, when given, is a reader type such as a captureless lambda's (it is default-constructed).
template <class T, class F = json::detail::UseTypeReader>
ReadResult<T> or_default(const Value& value, const json::Context& context) {
  static_assert(!std::is_pointer_v<F>, "give a reader type, not a function pointer type");
  return read_or_default<T>(value, F{}, context);
}
template <class T, class F = json::detail::UseTypeReader>
ReadResult<std::vector<T>> skip_bad(const Value& value, const json::Context& context) {
  static_assert(!std::is_pointer_v<F>, "give a reader type, not a function pointer type");
  return read_list_skip_bad<T>(value, F{}, context);
}

// Signed 64-bit integer from a number or a numeric text: an unsigned integer keeps its bit pattern
// (18446744073709551615 gives -1), a double is truncated toward zero and clamped, a text goes to
// i64_from_text; anything else is "invalid type: …, expected a number or a string".
ReadResult<std::int64_t> read_i64_lenient(const Value& value);
// The same rule for one value given as JSON text; errors end with " at line L column C".
std::expected<std::int64_t, std::string> json_read_int_lenient(std::string_view json_text);
// "" and "--" give 0; otherwise an optional sign and decimal digits, nothing else. Fails with
// "cannot convert string {} to i64 with error {}" ("invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type").
std::expected<std::int64_t, std::string> i64_from_text(std::string_view text);
// Optional integer under the integer rule (null is no value), as `Setting`.`device_max_nums` reads it
// inside read-or-default.
ReadResult<std::optional<std::int64_t>> read_optional_i64_lenient(const Value& value);

// A text as it is, a boolean as "true"/"false", an integer in decimal digits, a double in its
// shortest plain form (2.0 gives "2"); anything else "…, expected a number or a string".
ReadResult<std::string> text_from_number_or_text(const Value& value);

// A boolean as it is, a number as "not zero", a text by bool_from_yes_no; anything else
// "invalid type: …, expected bool, number or string".
ReadResult<bool> read_flag_field(const Value& value);
// The same rule for one value given as JSON text; errors end with " at line L column C".
std::expected<bool, std::string> read_lenient_bool(std::string_view json_text);
// "YES" "yes" "Yes" "True" "true" "1" are true; "NO" "no" "No" "False" "false" "0" and "" false;
// anything else "invalid value: string \"…\", expected YES or NO".
ReadResult<bool> bool_from_yes_no(std::string_view text);

// Required decimal: integers exactly, a double by the decimal type's conversion ("cannot convert
// float {} to decimal"), a text by decimal_from_text ("" and "--" give zero, then plain, then
// scientific notation); anything else "…, expected a number or a string".
ReadResult<util::Decimal> read_decimal_value(const Value& value);
// Optional decimal: a double by the decimal type's conversion, a text in plain notation ("" and
// "--" give no value); an integer or anything else "…, expected an float or a string".
ReadResult<std::optional<util::Decimal>> decimal_from_number_or_text(const Value& value);
using util::decimal_from_float;
using util::decimal_from_text;

// The cost basis. Read as a name ("average", "dilute") or its code text ("1", "2"), in the
// enumeration forms (a text, or an object with that single key holding null); a number is refused.
enum class CostType : std::uint8_t { average = 1, dilute = 2 };
// Names for writing and for the default (average); reading goes through read_cost_type.
constexpr auto json_enum(const CostType*) {
  return std::array{json::name("average", CostType::average), json::name("dilute", CostType::dilute)};
}
ReadResult<CostType> read_cost_type(const Value& value);
std::string_view cost_type_name(CostType type);

}  // namespace engine::helper::decode::de

namespace engine::util::json {
template <>
struct ReadJson<helper::decode::de::CostType> {
  static ReadResult<helper::decode::de::CostType> read(const Value& v, const Context&) {
    return helper::decode::de::read_cost_type(v);
  }
};
template <>
struct WriteJson<helper::decode::de::CostType> {
  static void write(Writer& w, helper::decode::de::CostType t) { w.string(helper::decode::de::cost_type_name(t)); }
};
template <>
struct ReadJson<util::Decimal> {
  static ReadResult<util::Decimal> read(const Value& v, const Context&) {
    return helper::decode::de::read_decimal_value(v);
  }
};
template <>
struct WriteJson<util::Decimal> {
  // As its text, the scale's digits kept.
  static void write(Writer& w, const util::Decimal& d) { w.string(d.to_string()); }
};
}  // namespace engine::util::json

namespace engine::helper::decode {
using de::bool_from_yes_no;
using de::CostType;
using de::decimal_from_number_or_text;
using de::i64_from_text;
using de::json_read_int_lenient;
using de::read_decimal_value;
using de::read_flag_field;
using de::read_i64_lenient;
using de::read_lenient_bool;
using de::read_list_skip_bad;
using de::read_or_default;
using de::text_from_number_or_text;
}  // namespace engine::helper::decode
