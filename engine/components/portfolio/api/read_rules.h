// The value rules of the portfolio records that the general tolerant readers
// (engine/helper/decode/de.h) do not cover: a time of day without date or zone, the trading state
// read leniently, and the decimal type's own strict JSON reading. Each fits `.read_with(…)` of a
// record field and keeps no state.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "engine/components/stock/trade_status.h"
#include "engine/util/decimal.h"
#include "engine/util/json/record.h"

namespace engine::components::portfolio::api {

// A time of day on a 24-hour clock, to the nanosecond, without date and without time zone.
struct TimeOfDay {
  std::chrono::nanoseconds since_midnight{0};

  static constexpr TimeOfDay of(int hour, int minute, int second = 0) {
    return TimeOfDay{std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second)};
  }
  friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// "HH:MM:SS".
std::string time_of_day_text(const TimeOfDay& time);

// Exactly two hour digits, ":", two minute digits, optionally ":" and two second digits (00-23,
// 00-59, 00-59), nothing before or after; an absent second is 0. A value that is not a text is
// "invalid type: …, expected a string"; a text that does not fit names what failed ("the 'hour'
// component could not be parsed", "unexpected trailing characters; the end of input was
// expected", …).
util::json::ReadResult<TimeOfDay> read_time_of_day(const util::json::Value& value);

// The trading state: the tolerant integer rule (read_i64_lenient), its low 32 bits as a signed
// code, kept when it names a state and -1 otherwise. Errors are the integer rule's.
util::json::ReadResult<stock::TradeStatus> read_trade_status_lenient(const util::json::Value& value);

// The decimal type's own JSON reading: an integer exactly (scale 0); a number with a fraction or
// an exponent through its shortest plain text; a text in plain, then scientific notation ("" and
// "--" fail). Errors expect "a Decimal type representing a fixed-point number".
util::json::ReadResult<util::Decimal> read_decimal_standard(const util::json::Value& value);

// Field reader: null gives the record's empty value; anything else is read as the record (used by
// the holding wrappers whose null means "none").
template <class T>
util::json::ReadResult<T> null_as_empty(const util::json::Value& value, const util::json::Context& context) {
  if (value.is_null()) return T{};
  return util::json::ReadJson<T>::read(value, context);
}

}  // namespace engine::components::portfolio::api
