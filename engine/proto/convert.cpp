#include "engine/proto/convert.h"

#include <string>

#include "engine/proto/messages_impl.h"

namespace engine::proto {

namespace json = util::json;

std::optional<util::Decimal> read_decimal_text_slow(std::string_view text) {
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
