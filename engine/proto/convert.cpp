#include "engine/proto/convert.h"

#include <string>

#include "engine/proto/messages_impl.h"

namespace engine::proto {

namespace json = util::json;

namespace {

// The usual price text, [-]digits[.digits] with at most 18 digits, read in one pass: the same
// decimal the full reader gives (mantissa and scale as written), which takes every other text.
std::optional<util::Decimal> read_short_plain(std::string_view text, bool& read) {
  read = false;
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::int64_t mantissa = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point, once one was seen
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (fraction >= 0) return std::nullopt;
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 18) return std::nullopt;
    mantissa = mantissa * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (digits == 0) return std::nullopt;
  read = true;
  return util::Decimal::from_scaled(negative ? -mantissa : mantissa, static_cast<std::uint32_t>(fraction < 0 ? 0 : fraction));
}

}  // namespace

std::optional<util::Decimal> read_decimal_text(std::string_view text) {
  if (text.empty()) return std::nullopt;  // the usual absent value, as the full reader has it
  bool read = false;
  if (auto quick = read_short_plain(text, read); read) return quick;
  auto full = util::optional_decimal_from_text(text);
  return full ? *full : std::nullopt;
}

components::stock::OvernightPrice convert_overnight_price(const quote::Price& price) {
  components::stock::OvernightPrice out;
  out.last_done = read_decimal_text(price.last_done());
  out.high = read_decimal_text(price.high());
  out.low = read_decimal_text(price.low());
  out.prev_close = read_decimal_text(price.prev_close());
  out.amount = price.amount();
  out.balance = read_decimal_text(price.balance());
  out.timestamp = price.timestamp();
  return out;
}

std::optional<components::stock::NewAhPremium> convert_ah_premium(const quote::AHPremium& premium) {
  auto counter = components::stock::counter_from_string(premium.counter_id());
  if (!counter) return std::nullopt;
  return components::stock::NewAhPremium{
      .counter_id = *counter,
      .last_done = read_decimal_text(premium.last_done()),
      .prev_close = read_decimal_text(premium.prev_close()),
  };
}

json::Value quote_level_status_to_json(const quote::QuoteLevelStatus& status) {
  json::Array details;
  details.reserve(static_cast<std::size_t>(status.evicted_level_detail_size()));
  for (const auto& d : status.evicted_level_detail()) {
    details.emplace_back(json::Object{
        {"sub_market", json::Value(d.sub_market())},
        {"market", json::Value(d.market())},
    });
  }
  return json::Object{
      {"is_evicted", json::Value(status.is_evicted())},
      {"evicted_describe", json::Value(status.evicted_describe())},
      {"evicted_level_detail", std::move(details)},
  };
}

}  // namespace engine::proto
