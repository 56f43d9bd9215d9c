/*
 * Maps K-line periods between code, name and length in seconds. One constant table holds the three
 * together and each lookup scans it, so the functions agree on which periods exist. The JSON
 * reader matches strings against the names, while numbers are first reduced to 16 bits and then
 * looked up as codes.
 */
#include "engine/components/quote/line/kline_type.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace engine::components::quote::line {

namespace {

struct Entry {
  std::string_view name;
  KlineType type;
  std::uint32_t seconds;
};

constexpr std::uint32_t kDay = 86400;

// Row order does not matter to the lookups. The array size must match the number of rows: a larger
// one would leave a zeroed entry, and code 0 would then be accepted.
constexpr std::array<Entry, 18> kTable{{
    {"per_minute", KlineType::per_minute, 60},
    {"per2_minute", KlineType::per2_minute, 120},
    {"per3_minute", KlineType::per3_minute, 180},
    {"per5_minute", KlineType::per5_minute, 300},
    {"per10_minute", KlineType::per10_minute, 600},
    {"per15_minute", KlineType::per15_minute, 900},
    {"per20_minute", KlineType::per20_minute, 1200},
    {"per30_minute", KlineType::per30_minute, 1800},
    {"per45_minute", KlineType::per45_minute, 2700},
    {"per60_minute", KlineType::per60_minute, 3600},
    {"per120_minute", KlineType::per120_minute, 7200},
    {"per180_minute", KlineType::per180_minute, 10800},
    {"per240_minute", KlineType::per240_minute, 14400},
    {"per_day", KlineType::per_day, kDay},
    {"per_week", KlineType::per_week, 7 * kDay},
    {"per_month", KlineType::per_month, 28 * kDay},
    {"per_quarter", KlineType::per_quarter, 91 * kDay},
    {"per_year", KlineType::per_year, 365 * kDay},
}};

// Null marks a value outside the table, which is possible because this enum can hold any 16-bit
// number.
const Entry* find(KlineType type) {
  for (const auto& e : kTable)
    if (e.type == type) return &e;
  return nullptr;
}

// Only A to Z are folded, so the locale has no influence and other bytes must match exactly.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string unknown(std::string_view what) { return fmt::format("unknown {}: {}", kKlineTypeName, what); }

}  // namespace

std::expected<KlineType, std::string> kline_from_code(std::uint16_t code) {
  if (const Entry* e = find(static_cast<KlineType>(code))) return e->type;
  return std::unexpected(unknown(std::to_string(code)));
}

// A type outside the table gives 0, so a caller that divides by the period must rule that out
// first.
std::uint32_t kline_period_seconds(KlineType type) noexcept {
  const Entry* e = find(type);
  return e ? e->seconds : 0;
}

std::string_view kline_type_name(KlineType type) noexcept {
  const Entry* e = find(type);
  return e ? e->name : std::string_view();
}

util::json::ReadResult<KlineType> read_kline_type(const util::json::Value& value) {
  namespace json = util::json;
  std::uint16_t code = 0;
  switch (value.kind()) {
    case json::Kind::string:
      // Strings are compared with names alone, so the text "1000" is refused while the number 1000
      // is a day.
      for (const auto& e : kTable)
        if (eq_ignore_ascii_case(e.name, value.as_string())) return e.type;
      return std::unexpected(json::custom_error(unknown(value.as_string())));
    case json::Kind::unsigned_integer: code = static_cast<std::uint16_t>(value.as_u64()); break;
    case json::Kind::signed_integer: code = static_cast<std::uint16_t>(static_cast<std::uint64_t>(value.as_i64())); break;
    case json::Kind::floating: {
      const double d = std::trunc(value.as_double());
      // The clamp comes before the cast because converting an out-of-range double to an integer is
      // undefined in C++.
      code = d <= 0 ? 0 : d >= 65535 ? 65535 : static_cast<std::uint16_t>(d);
      break;
    }
    default: return std::unexpected(json::invalid_type(value, "number or string"));
  }
  auto type = kline_from_code(code);
  if (!type) return std::unexpected(json::custom_error(std::move(type.error())));
  return *type;
}

}  // namespace engine::components::quote::line
