// `KlineType`: the period of a K-line series, held and sent as its 16-bit code (minutes for the
// minute periods; 1000 day, 2000 week, 3000 month, 3500 quarter, 4000 year). JavaScript names a
// period by its name, in any ASCII letter case, or by its code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/util/json/record.h"

namespace engine::components::quote::line {

enum class KlineType : std::uint16_t {
  per_minute = 1,
  per2_minute = 2,
  per3_minute = 3,
  per5_minute = 5,
  per10_minute = 10,
  per15_minute = 15,
  per20_minute = 20,
  per30_minute = 30,
  per45_minute = 45,
  per60_minute = 60,
  per120_minute = 120,
  per180_minute = 180,
  per240_minute = 240,
  per_day = 1000,
  per_week = 2000,
  per_month = 3000,
  per_quarter = 3500,
  per_year = 4000,
};

// The full type name that the error texts carry.
inline constexpr std::string_view kKlineTypeName = "engine::components::quote::line::KlineType";

constexpr std::uint16_t kline_code(KlineType type) noexcept { return static_cast<std::uint16_t>(type); }

// One of the eighteen codes, else "unknown engine::components::quote::line::KlineType: {code}".
std::expected<KlineType, std::string> kline_from_code(std::uint16_t code);

// The period's length: 60 s per minute, a day 86400 s; week, month, quarter and year are fixed
// approximations of 7, 28, 91 and 365 days (the calendar rules live with the buckets).
std::uint32_t kline_period_seconds(KlineType type) noexcept;

// "per_minute", "per2_minute", …, "per_year".
std::string_view kline_type_name(KlineType type) noexcept;

// The JSON reader: a string names a period ignoring ASCII case (no match: "unknown {type name}:
// {text}"); an integer keeps its low 16 bits (66536 and -64536 are 1000); any other number is
// truncated toward zero and clamped to 0..65535; both then go through `kline_from_code`. Any other
// value is "invalid type: …, expected number or string".
util::json::ReadResult<KlineType> read_kline_type(const util::json::Value& value);

}  // namespace engine::components::quote::line

template <>
struct engine::util::json::ReadJson<engine::components::quote::line::KlineType> {
  static ReadResult<engine::components::quote::line::KlineType> read(const Value& value, const Context&) {
    return engine::components::quote::line::read_kline_type(value);
  }
};
