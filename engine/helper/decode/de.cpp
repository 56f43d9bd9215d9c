/*
 * Turns loosely typed JSON values into integers, texts, booleans, decimals and cost types by
 * switching on the kind of the parsed value and converting each accepted kind in its own way. Text
 * goes on to narrower parsers, and where these report a plain string it is wrapped with
 * custom_error, so failures leave the value readers as a ReadError. The two functions that start
 * from JSON text share read_one_text, which parses, runs the reader and renders its error against
 * that text. No state is kept between calls.
 */
#include "engine/helper/decode/de.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/util/json/write.h"

namespace engine::helper::decode::de {
namespace {

constexpr std::string_view number_or_string = "a number or a string";

// Casting a double outside the target range is undefined, so NaN and both ends are settled before
// the cast. 2^63 is exact as a double while the largest int64 is not, hence `>=` at the top; -2^63
// itself fits, hence `<` at the bottom.
std::int64_t truncate_clamped(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

// The parsed root has to outlive the call to error_text, because an error's `at` may point into it
// (read_cost_type sets it so).
template <class T, class F>
std::expected<T, std::string> read_one_text(std::string_view json_text, F reader) {
  auto root = json::parse(json_text);
  if (!root) return std::unexpected(root.error().text());
  auto r = reader(*root);
  if (!r) return std::unexpected(json::error_text(json_text, *root, r.error()));
  return *r;
}

json::ReadError string_value_error(std::string_view text, std::string_view expected) {
  return json::invalid_value_text(json::describe(Value(text)), expected);
}

}  // namespace

std::expected<std::int64_t, std::string> i64_from_text(std::string_view text) {
  if (text.empty() || text == "--") return 0;
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot convert string {} to i64 with error {}", text, reason));
  };
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    // Without this check a lone sign would skip the loop and come out as 0.
    if (text.size() == 1) return fail("invalid digit found in string");
  }
  // Digits are taken one by one, so an overflow is reported where it happens even when a bad
  // character follows.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value))
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    // Digits are subtracted for a negative text instead of negating at the end, because the
    // smallest int64 has no positive counterpart: "-9223372036854775808" passes, while the same
    // digits without the sign overflow at the last 8.
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return value;
}

ReadResult<std::int64_t> read_i64_lenient(const Value& value) {
  switch (value.kind()) {
    // The cast wraps modulo 2^64, so 9223372036854775808 gives the smallest int64, whereas a
    // double of that size is clamped to the largest.
    case json::Kind::unsigned_integer: return static_cast<std::int64_t>(value.as_u64());
    case json::Kind::signed_integer: return value.as_i64();
    case json::Kind::floating: return truncate_clamped(value.as_double());
    case json::Kind::string: {
      auto r = i64_from_text(value.as_string());
      if (!r) return std::unexpected(json::custom_error(std::move(r.error())));
      return *r;
    }
    default: return std::unexpected(json::invalid_type(value, number_or_string));
  }
}

ReadResult<std::optional<std::int64_t>> read_optional_i64_lenient(const Value& value) {
  // Null has to be caught here, since read_i64_lenient refuses it. "" and "--" still give 0, not
  // an absent value.
  if (value.is_null()) return std::optional<std::int64_t>{};
  auto r = read_i64_lenient(value);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::int64_t>(*r);
}

std::expected<std::int64_t, std::string> json_read_int_lenient(std::string_view json_text) {
  return read_one_text<std::int64_t>(json_text, read_i64_lenient);
}

ReadResult<std::string> text_from_number_or_text(const Value& value) {
  switch (value.kind()) {
    case json::Kind::string: return value.as_string();
    case json::Kind::boolean: return std::string(value.as_bool() ? "true" : "false");
    case json::Kind::unsigned_integer: return std::to_string(value.as_u64());
    case json::Kind::signed_integer: return std::to_string(value.as_i64());
    case json::Kind::floating: return json::format_double_plain(value.as_double());
    default: return std::unexpected(json::invalid_type(value, number_or_string));
  }
}

// Texts are compared exactly, without case folding or trimming: "YES" is true, but "TRUE" and "y"
// fail.
ReadResult<bool> bool_from_yes_no(std::string_view text) {
  for (std::string_view t : {"YES", "yes", "Yes", "True", "true", "1"})
    if (text == t) return true;
  for (std::string_view f : {"NO", "no", "No", "False", "false", "0", ""})
    if (text == f) return false;
  return std::unexpected(string_value_error(text, "YES or NO"));
}

ReadResult<bool> read_flag_field(const Value& value) {
  switch (value.kind()) {
    case json::Kind::boolean: return value.as_bool();
    case json::Kind::unsigned_integer: return value.as_u64() != 0;
    case json::Kind::signed_integer: return value.as_i64() != 0;
    case json::Kind::floating: return value.as_double() != 0.0;
    case json::Kind::string: return bool_from_yes_no(value.as_string());
    default: return std::unexpected(json::invalid_type(value, "bool, number or string"));
  }
}

std::expected<bool, std::string> read_lenient_bool(std::string_view json_text) {
  return read_one_text<bool>(json_text, read_flag_field);
}

ReadResult<util::Decimal> read_decimal_value(const Value& value) {
  switch (value.kind()) {
    case json::Kind::unsigned_integer: return util::Decimal(value.as_u64());
    case json::Kind::signed_integer: return util::Decimal(value.as_i64());
    case json::Kind::floating: {
      auto r = util::decimal_from_float(value.as_double());
      if (!r) return std::unexpected(json::custom_error(std::move(r.error())));
      return *r;
    }
    case json::Kind::string: {
      auto r = util::decimal_from_text(value.as_string());
      if (!r) return std::unexpected(json::custom_error(std::move(r.error())));
      return *r;
    }
    default: return std::unexpected(json::invalid_type(value, number_or_string));
  }
}

// Integers have no case here and end in the type error, so 12 is refused while 5.0 is read as 5.
ReadResult<std::optional<util::Decimal>> decimal_from_number_or_text(const Value& value) {
  switch (value.kind()) {
    case json::Kind::floating: {
      auto r = util::decimal_from_float(value.as_double());
      if (!r) return std::unexpected(json::custom_error(std::move(r.error())));
      return std::optional<util::Decimal>(*r);
    }
    case json::Kind::string: {
      auto r = util::optional_decimal_from_text(value.as_string());
      if (!r) return std::unexpected(json::custom_error(std::move(r.error())));
      // The result is already optional, so the missing value that "" and "--" stand for passes
      // through as success.
      return *r;
    }
    default: return std::unexpected(json::invalid_type(value, "an float or a string"));
  }
}

ReadResult<CostType> read_cost_type(const Value& value) {
  // The enumeration forms only: a number is refused even though "1" and "2" are names.
  auto name = json::variant_name(value);
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name == "average" || *name == "1") return CostType::average;
  if (*name == "dilute" || *name == "2") return CostType::dilute;
  static constexpr std::string_view names[] = {"average", "dilute"};
  auto err = json::unknown_variant(*name, names);
  // Ties the error to the value it came from; `value` must therefore stay alive for as long as the
  // error is used.
  err.at = &value;
  return std::unexpected(std::move(err));
}

std::string_view cost_type_name(CostType type) { return type == CostType::dilute ? "dilute" : "average"; }

}  // namespace engine::helper::decode::de
