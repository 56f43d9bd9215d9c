/*
 * Turns single JSON values into a time of day, a trading state or a decimal, and gives a ReadError
 * when a value does not fit. The time reader walks the text by fixed positions and leans on
 * two_digits for both the digit check and the range check, so the error it returns depends on the
 * first position that fails. The other two readers hand the parsing to the lenient integer reader
 * and to Decimal, and add only the choice of rule and the error. The functions share no state and
 * may be called in any order.
 */
#include "engine/components/portfolio/api/read_rules.h"

#include <fmt/format.h>

#include "engine/helper/decode/de.h"

namespace engine::components::portfolio::api {
namespace json = util::json;

namespace {

constexpr std::string_view decimal_expected = "a Decimal type representing a fixed-point number";

json::ReadError component_error(std::string_view name) {
  return json::custom_error(fmt::format("the '{}' component could not be parsed", name));
}

// Two digits at `at` forming a number up to `max`.
std::optional<int> two_digits(std::string_view text, std::size_t at, int max) {
  // Bounds come first, so a text that ends early, even an empty one, gives none and is never
  // indexed past its end.
  if (at + 2 > text.size()) return std::nullopt;
  char a = text[at];
  char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  int v = (a - '0') * 10 + (b - '0');
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string time_of_day_text(const TimeOfDay& time) {
  // The cast drops any fraction of a second. For 09:30 the total is 34200, which gives 34200 /
  // 3600 = 9, 34200 / 60 % 60 = 30 and 34200 % 60 = 0.
  auto total = std::chrono::duration_cast<std::chrono::seconds>(time.since_midnight).count();
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

json::ReadResult<TimeOfDay> read_time_of_day(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  std::string_view text = value.as_string();
  auto hour = two_digits(text, 0, 23);
  if (!hour) return std::unexpected(component_error("hour"));
  // The length test must stand before text[2]; "09" alone ends here with the same error as
  // "09-30".
  if (text.size() < 3 || text[2] != ':') return std::unexpected(json::custom_error("a character literal was not valid"));
  auto minute = two_digits(text, 3, 59);
  if (!minute) return std::unexpected(component_error("minute"));
  // Holds how much of the text has been accepted: 5 for "HH:MM", raised to 8 only when valid
  // seconds follow.
  std::size_t end = 5;
  int second = 0;
  // The seconds are optional as a whole: a colon without two valid digits after it is not part of
  // the time, so it is left over as trailing text.
  if (text.size() > 5 && text[5] == ':') {
    if (auto s = two_digits(text, 6, 59)) {
      second = *s;
      end = 8;
    }
  }
  // For "09:30:00Z" the end is 8 and the size 9, so the text is refused; for "09:30:60" the end
  // stays at 5.
  if (end != text.size())
    return std::unexpected(json::custom_error("unexpected trailing characters; the end of input was expected"));
  return TimeOfDay::of(*hour, *minute, second);
}

json::ReadResult<stock::TradeStatus> read_trade_status_lenient(const json::Value& value) {
  auto code = helper::decode::read_i64_lenient(value);
  if (!code) return std::unexpected(std::move(code.error()));
  // Going through unsigned keeps exactly the low 32 bits: 4294967404 is 2^32 + 108 and becomes
  // 108, while -1 stays -1.
  auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code)));
  return stock::trade_status_from_code(low);
}

json::ReadResult<util::Decimal> read_decimal_standard(const json::Value& value) {
  switch (value.kind()) {
    // The two integer kinds are read apart, so the largest unsigned value, 18446744073709551615,
    // keeps all its digits and never passes through a double.
    case json::Kind::unsigned_integer: return util::Decimal(value.as_u64());
    case json::Kind::signed_integer: return util::Decimal(value.as_i64());
    case json::Kind::floating: {
      // The number is already a double, so trailing zeros are lost: 1.50 gives "1.5", where the
      // text "1.50" keeps its scale.
      if (auto d = util::Decimal::from_double_text(value.as_double())) return *d;
      return std::unexpected(json::invalid_value(value, decimal_expected));
    }
    case json::Kind::string: {
      const std::string& text = value.as_string();
      if (auto d = util::Decimal::parse(text)) return *d;
      // Tried only after the plain form has failed, as for "1.2e3", which gives 1200.
      if (auto d = util::Decimal::parse_scientific(text)) return *d;
      return std::unexpected(json::invalid_value(value, decimal_expected));
    }
    // Null, booleans, arrays and objects are errors of type, unlike a text or number whose content
    // is wrong.
    default: return std::unexpected(json::invalid_type(value, decimal_expected));
  }
}

}  // namespace engine::components::portfolio::api
