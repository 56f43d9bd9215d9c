/*
 * Copies decoded gateway messages into the stock store's records, field by field. The row and
 * detail converters first check what the result cannot do without, such as the counter, and only
 * then fill it, so an error never hands out a half-built record. Small helpers copy repeated
 * fields and normalise codes, and short-lived macros copy members that have the same name on both
 * sides. Candles and trades have no such checks and always give a row. Apart from the position
 * inside a `QuoteFieldIter`, nothing is remembered between calls.
 */
#include "engine/ws/binary/client/quote_convert.h"

#include <fmt/format.h>

#include "engine/components/stock/stock_merge.h"
#include "engine/components/stock/trade_status.h"
#include "engine/proto/convert.h"
#include "engine/proto/messages_impl.h"

namespace engine::ws::binary::client {
namespace {

namespace st = components::stock;
using proto::read_decimal_text;
using st::Decimal;

// The accepted template numbers; 7 to 10, 18, 19 and 21 to 30 are gaps. Zero is accepted, so a
// message whose template is left at zero still converts.
constexpr std::int32_t kTemplates[] = {0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 20, 31, 32, 33, 34, 35};

// Goes from code to status and back, so the stored code is the one the status type gives for it,
// not necessarily the number received.
std::int32_t checked_status(std::int32_t code) {
  return st::trade_status_code(st::trade_status_from_code(code));
}

template <typename Rows>
std::vector<st::Depth> depth_rows(const Rows& rows) {
  std::vector<st::Depth> out;
  out.reserve(rows.size());
  for (const auto& d : rows) out.push_back(st::Depth{d.price_level(), d.count(), d.volume(), d.price()});
  return out;
}

// A level without brokers still gives an entry, with an empty id list, so the levels stay in step
// with the answer.
template <typename Rows>
std::vector<st::BrokerDepth> broker_rows(const Rows& rows) {
  std::vector<st::BrokerDepth> out;
  out.reserve(rows.size());
  // The ids are packed straight from the answer's list, without a list of texts in between.
  for (const auto& b : rows)
    out.push_back(st::BrokerDepth{b.price_level(), st::BrokerIds(b.brokers().begin(), b.brokers().end())});
  return out;
}

template <typename Texts>
std::vector<std::string> texts(const Texts& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

template <typename Map>
st::ChannelInfo channels(const Map& map) {
  st::ChannelInfo out;
  out.reserve(map.size());
  for (const auto& [key, item] : map)
    out.emplace(key, st::ChannelItem{item.tradeable(), item.margin(), item.restricted(), item.sip_status()});
  return out;
}

// For a counter the record can do without: an unreadable text becomes no value, and the error is
// dropped.
std::optional<Counter> optional_counter(std::string_view text) {
  auto c = st::parse_counter(text);
  if (!c) return std::nullopt;
  return *c;
}

// The fallback replaces only a text that does not read; a readable "0" stays 0 even where the
// fallback is 1.
Decimal decimal_or(const std::string& text, Decimal fallback) { return read_decimal_text(text).value_or(fallback); }

}  // namespace

std::optional<std::int32_t> QuoteFieldIter::next() noexcept {
  if (done_) return std::nullopt;
  // Steps on from the last code and jumps the gaps: after 52 comes 53, which becomes 100; after
  // 113, 114 becomes 201; after 211, 212 ends the walk. The ranges hold 52, 14 and 11 codes,
  // together the 77 of `quote_field_count`, so a change to a range must change that constant too.
  std::int32_t n = last_ + 1;
  if (n == 53) n = 100;
  if (n == 114) n = 201;
  if (n == 212) {
    done_ = true;
    return std::nullopt;
  }
  last_ = n;
  return n;
}

std::optional<std::int32_t> next_quote_field(QuoteFieldIter& iter) noexcept { return iter.next(); }

std::vector<std::int32_t> all_quote_fields() {
  std::vector<std::int32_t> out;
  out.reserve(quote_field_count);
  QuoteFieldIter iter;
  while (auto f = iter.next()) out.push_back(*f);
  return out;
}

std::optional<std::int32_t> stock_template_lookup(std::int32_t number) noexcept {
  for (auto t : kTemplates)
    if (t == number) return number;
  return std::nullopt;
}

std::string unknown_template_text(std::int32_t number) { return fmt::format("unknown stock template {}", number); }

std::expected<gw::GetStocksFieldsResponse, proto::DecodeError> decode_stock_fields_response(std::string_view bytes) {
  return proto::decode<gw::GetStocksFieldsResponse>(bytes);
}

std::expected<gw::OptionFieldsResponse, proto::DecodeError> decode_option_fields_response(std::string_view bytes) {
  return proto::decode<gw::OptionFieldsResponse>(bytes);
}

// Only an unreadable row counter is an error. The fields and the row's own values are filled
// separately, so a row can come back with tags and market but no `fields`.
std::expected<st::StockFieldsRow, std::string> convert_stock_rows(const gw::GetStocksFieldsResponse_Security& row) {
  auto counter = st::counter_from_string(row.counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  st::StockFieldsRow out;
  out.counter = std::move(*counter);
  if (row.has_field()) {
    const auto& f = row.field();
    auto tpl = stock_template_lookup(f.stock_template());
    auto industry = st::counter_from_string(f.industry_counter_id());
    // Both checks come before `emplace`, so `fields` is either absent or has a known template and
    // a readable industry counter.
    if (tpl && industry) {
      st::StockFields& s = out.fields.emplace();
      s.trade_status = checked_status(f.trade_status());
      s.stock_template = *tpl;
// The macros paste one name into both sides, so a member missing from the record or the message
// does not compile. Each is undefined after its list because later code defines it again for
// another source or target.
#define MC_DEC(name) s.name = read_decimal_text(f.name());
      MC_DEC(last_done) MC_DEC(prev_close) MC_DEC(high) MC_DEC(low) MC_DEC(balance) MC_DEC(year_high)
      MC_DEC(year_low) MC_DEC(market_price) MC_DEC(market_balance) MC_DEC(market_high) MC_DEC(market_low)
      MC_DEC(pretrade_close) MC_DEC(volume_rate) MC_DEC(prev_year_close) MC_DEC(one_week_prev_close)
      MC_DEC(one_month_prev_close) MC_DEC(six_month_prev_close) MC_DEC(one_year_prev_close)
      MC_DEC(three_year_prev_close) MC_DEC(inflow) MC_DEC(eps) MC_DEC(eps_ttm) MC_DEC(eps_forecast) MC_DEC(bps)
      MC_DEC(dps_rate) MC_DEC(ten_day_prev_close) MC_DEC(twenty_day_prev_close) MC_DEC(market_cap)
#undef MC_DEC
#define MC_TEXT(name) s.name = f.name();
      MC_TEXT(open) MC_TEXT(limit_up) MC_TEXT(limit_down) MC_TEXT(depth_rate) MC_TEXT(lowest) MC_TEXT(highest)
      MC_TEXT(ipo_price) MC_TEXT(dps) MC_TEXT(five_minutes_rise) MC_TEXT(industry_name) MC_TEXT(stock_name)
      MC_TEXT(currency) MC_TEXT(close)
#undef MC_TEXT
#define MC_INT(name) s.name = f.name();
      MC_INT(timestamp) MC_INT(last_done_time) MC_INT(market_timestamp) MC_INT(rise) MC_INT(fall) MC_INT(flatline)
      MC_INT(amount) MC_INT(market_amount) MC_INT(total_shares) MC_INT(circulating_shares) MC_INT(hk_shares)
      MC_INT(unit) MC_INT(sub_status)
#undef MC_INT
      s.bid_depths = depth_rows(f.bid_depths());
      s.ask_depths = depth_rows(f.ask_depths());
      s.bid_brokers = broker_rows(f.bid_brokers());
      s.ask_brokers = broker_rows(f.ask_brokers());
      // An unset sub-message still reads as one full of defaults, so without the `has_` test an
      // absent premium would be converted like a real one.
      if (f.has_ah_premium()) s.ah_premium = proto::convert_ah_premium(f.ah_premium());
      if (f.has_period_backward_adj_factor()) {
        // Each factor can be without a value on its own; no 1 or 0 is filled in as for candles.
        const auto& adj = f.period_backward_adj_factor();
        s.period_backward_adj_factor =
            st::AdjustFactor{read_decimal_text(adj.factor_a()), read_decimal_text(adj.factor_b())};
      }
      if (f.has_overnight_price()) s.overnight_price = proto::convert_overnight_price(f.overnight_price());
      s.industry_counter_id = std::move(*industry);
    }
  }
  // Outside the `if`, so these are set even when the fields were dropped.
  out.sub_market = row.sub_market();
  out.tags = texts(row.tags());
  out.amount_precision = row.amount_precision();
  out.latency = row.latency();
  out.support_overnight = row.support_overnight();
  return out;
}

// Follows `convert_stock_rows`, but no industry counter is read here, so the template alone
// decides whether the fields are kept.
std::expected<st::OptionFieldsRow, std::string> convert_option_rows(const gw::OptionFieldsResponse_Security& row) {
  auto counter = st::counter_from_string(row.counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  st::OptionFieldsRow out;
  out.counter = std::move(*counter);
  if (row.has_field()) {
    const auto& f = row.field();
    if (auto tpl = stock_template_lookup(f.stock_template())) {
      st::OptionFields& o = out.fields.emplace();
      o.trade_status = checked_status(f.trade_status());
      o.stock_template = *tpl;
#define MC_DEC(name) o.name = read_decimal_text(f.name());
      MC_DEC(last_done) MC_DEC(prev_close) MC_DEC(high) MC_DEC(low) MC_DEC(balance) MC_DEC(strike_price)
      MC_DEC(implied_volatility) MC_DEC(dividend_to_expire)
#undef MC_DEC
#define MC_TEXT(name) o.name = f.name();
      MC_TEXT(open) MC_TEXT(expire_date) MC_TEXT(contract_multiplier) MC_TEXT(contract_type) MC_TEXT(contract_size)
      MC_TEXT(direction)
#undef MC_TEXT
      o.timestamp = f.timestamp();
      o.day_to_expire = f.day_to_expire();
      o.amount = f.amount();
      // Built directly from the message's value, not through `read_decimal_text`, so it is set
      // even when that value is zero.
      o.open_interest = Decimal(f.open_interest());
      o.bid_depths = depth_rows(f.bid_depths());
      o.ask_depths = depth_rows(f.ask_depths());
      o.underlying_counter_id = optional_counter(f.underlying_counter_id());
    }
  }
  out.sub_market = row.sub_market();
  out.tags = texts(row.tags());
  return out;
}

// All checks that can fail run before the record is built, and the first failure decides the error
// text: with a bad `rise` and template 7 the caller hears only about `rise`. A bad industry
// counter fails the whole detail, where in a list row it only drops the fields.
std::expected<ConvertedDetail<st::StockDetailFields>, std::string> convert_detail_by_template(const gw::StockDetail& d) {
  // The list rows copy these three as they are; here they go through a parser that can fail, so a
  // bad one ends the conversion.
  auto rise = st::parse_optional_number(d.rise());
  if (!rise) return std::unexpected(std::move(rise.error()));
  auto fall = st::parse_optional_number(d.fall());
  if (!fall) return std::unexpected(std::move(fall.error()));
  auto flatline = st::parse_optional_number(d.flatline());
  if (!flatline) return std::unexpected(std::move(flatline.error()));
  auto counter = st::counter_from_string(d.counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  auto tpl = stock_template_lookup(d.tpl());
  if (!tpl) return std::unexpected(unknown_template_text(d.tpl()));
  auto industry = st::counter_from_string(d.industry_counter_id());
  if (!industry) return std::unexpected(std::move(industry.error().message));

  ConvertedDetail<st::StockDetailFields> out{std::move(*counter), {}};
  auto& s = out.record;
  s.trade_status = checked_status(d.trade_status());
  s.tpl = *tpl;
  s.industry_counter_id = std::move(*industry);
  s.rise = *rise;
  s.fall = *fall;
  s.flatline = *flatline;
#define MC_DEC(name) s.name = read_decimal_text(d.name());
  MC_DEC(last_done) MC_DEC(prev_close) MC_DEC(high) MC_DEC(low) MC_DEC(balance) MC_DEC(eps) MC_DEC(eps_ttm)
  MC_DEC(volume_rate) MC_DEC(year_high) MC_DEC(year_low) MC_DEC(bps) MC_DEC(market_price) MC_DEC(factor_a)
  MC_DEC(factor_b) MC_DEC(pretrade_close) MC_DEC(market_high) MC_DEC(market_low) MC_DEC(market_balance)
  MC_DEC(dps_rate) MC_DEC(prev_year_close) MC_DEC(inflow) MC_DEC(eps_forecast) MC_DEC(market_cap)
#undef MC_DEC
#define MC_TEXT(name) s.name = d.name();
  MC_TEXT(open) MC_TEXT(depth_rate) MC_TEXT(lowest) MC_TEXT(highest) MC_TEXT(dividend_yield) MC_TEXT(limit_up)
  MC_TEXT(limit_down) MC_TEXT(currency) MC_TEXT(exchange) MC_TEXT(stock_name) MC_TEXT(ticker_size)
  MC_TEXT(industry_name) MC_TEXT(base_large_balance) MC_TEXT(sub_market)
#undef MC_TEXT
#define MC_INT(name) s.name = d.name();
  MC_INT(timestamp) MC_INT(market_timestamp) MC_INT(first_kline_timestamp) MC_INT(amount) MC_INT(market_amount)
  MC_INT(unit) MC_INT(upgrade) MC_INT(show_kline_type) MC_INT(sub_status) MC_INT(cnconnect_neue)
  MC_INT(constituent_stock) MC_INT(amount_precision) MC_INT(latency) MC_INT(short_sell) MC_INT(support_overnight)
#undef MC_INT
  s.total_shares = Decimal(d.total_shares());
  s.circulating_shares = Decimal(d.circulating_shares());
  s.hk_shares = Decimal(d.hk_shares());
  s.bid_depths = depth_rows(d.bid_depths());
  s.ask_depths = depth_rows(d.ask_depths());
  s.overnight_bid_depths = depth_rows(d.overnight_bid_depths());
  s.overnight_ask_depths = depth_rows(d.overnight_ask_depths());
  s.bid_brokers = broker_rows(d.bid_brokers());
  s.ask_brokers = broker_rows(d.ask_brokers());
  s.available_levels = texts(d.available_levels());
  s.tags = texts(d.tags());
  s.stock_derivatives = texts(d.stock_derivatives());
  s.channel_info = channels(d.channel_info());
  if (d.has_ah_premium()) s.ah_premium = proto::convert_ah_premium(d.ah_premium());
  if (d.has_overnight_price()) s.overnight_price = proto::convert_overnight_price(d.overnight_price());
  if (d.has_adr_rate()) {
    // Only a readable counter gives a rate; otherwise `adr_rate` is left alone and the detail
    // still succeeds.
    if (auto c = st::counter_from_string(d.adr_rate().counter_id()))
      s.adr_rate = st::NewAdrRate{std::move(*c), d.adr_rate().rate()};
  }
  return out;
}

std::expected<ConvertedDetail<st::OptionDetailRecord>, std::string> convert_option_detail(const gw::OptionDetailResponse& d) {
  // The template is checked first, so an answer with template 7 and an unreadable counter reports
  // "unknown stock template 7".
  auto tpl = stock_template_lookup(d.tpl());
  if (!tpl) return std::unexpected(unknown_template_text(d.tpl()));
  auto counter = st::counter_from_string(d.counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  ConvertedDetail<st::OptionDetailRecord> out{std::move(*counter), {}};
  auto& o = out.record;
  o.trade_status = checked_status(d.trade_status());
  o.tpl = *tpl;
#define MC_DEC(name) o.name = read_decimal_text(d.name());
  MC_DEC(last_done) MC_DEC(high) MC_DEC(low) MC_DEC(prev_close) MC_DEC(balance) MC_DEC(strike_price)
  MC_DEC(implied_volatility) MC_DEC(historical_volatility) MC_DEC(dividend_to_expire)
#undef MC_DEC
#define MC_TEXT(name) o.name = d.name();
  MC_TEXT(open) MC_TEXT(expire_date) MC_TEXT(contract_multiplier) MC_TEXT(contract_type) MC_TEXT(contract_size)
  MC_TEXT(stock_name) MC_TEXT(direction) MC_TEXT(sub_market) MC_TEXT(exchange) MC_TEXT(currency)
#undef MC_TEXT
  o.timestamp = d.timestamp();
  o.amount = d.amount();
  o.day_to_expire = d.day_to_expire();
  o.sub_status = d.sub_status();
  o.open_interest = Decimal(d.open_interest());
  o.tags = texts(d.tags());
  o.stock_derivatives = texts(d.stock_derivatives());
  o.channel_info = channels(d.channel_info());
  o.bid_depths = depth_rows(d.bid_depths());
  o.ask_depths = depth_rows(d.ask_depths());
  o.underlying_counter_id = optional_counter(d.underlying_counter_id());
  return out;
}

// Makes the same checks in the same order as `convert_option_detail`; the warrant's own fields,
// its broker queues among them, are copied without further ones.
std::expected<ConvertedDetail<st::WarrantDetailRecord>, std::string> convert_warrant_detail(const gw::WarrantDetailResponse& d) {
  auto tpl = stock_template_lookup(d.tpl());
  if (!tpl) return std::unexpected(unknown_template_text(d.tpl()));
  auto counter = st::counter_from_string(d.counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  ConvertedDetail<st::WarrantDetailRecord> out{std::move(*counter), {}};
  auto& w = out.record;
  w.trade_status = checked_status(d.trade_status());
  w.tpl = *tpl;
#define MC_DEC(name) w.name = read_decimal_text(d.name());
  MC_DEC(last_done) MC_DEC(high) MC_DEC(low) MC_DEC(prev_close) MC_DEC(balance) MC_DEC(outstanding_ratio)
  MC_DEC(implied_volatility) MC_DEC(conversion_ratio) MC_DEC(strike_price) MC_DEC(strike_price_ceiling)
  MC_DEC(strike_price_floor) MC_DEC(call_price) MC_DEC(dividend_to_expire)
#undef MC_DEC
#define MC_TEXT(name) w.name = d.name();
  MC_TEXT(open) MC_TEXT(expire_date) MC_TEXT(last_trade_date) MC_TEXT(stock_name) MC_TEXT(category)
  MC_TEXT(sub_market) MC_TEXT(exchange) MC_TEXT(currency)
#undef MC_TEXT
  w.timestamp = d.timestamp();
  w.amount = d.amount();
  w.min_trading_unit = d.min_trading_unit();
  w.day_to_expire = d.day_to_expire();
  w.sub_status = d.sub_status();
  w.latency = d.latency();
  w.outstanding_qty = Decimal(d.outstanding_qty());
  w.tags = texts(d.tags());
  w.stock_derivatives = texts(d.stock_derivatives());
  w.channel_info = channels(d.channel_info());
  w.bid_depths = depth_rows(d.bid_depths());
  w.ask_depths = depth_rows(d.ask_depths());
  w.bid_brokers = broker_rows(d.bid_brokers());
  w.ask_brokers = broker_rows(d.ask_brokers());
  w.underlying_counter_id = optional_counter(d.underlying_counter_id());
  return out;
}

components::quote::line::Kline convert_kline_row(const gw::Kline& k) {
  components::quote::line::Kline row;
  // High and low must be set before open and close, because `clamp` reads them from the row.
  row.high = decimal_or(k.high(), Decimal());
  row.low = decimal_or(k.low(), Decimal());
  // Not std::clamp: a candle with low above high must still give a row, not undefined behaviour.
  auto clamp = [&](Decimal v) {
    // With low 10 and high 12, 9 becomes 10 and 13 becomes 12. With low 12 and high 10, 11 is
    // below low and becomes 12, while 13 passes the first test and becomes 10.
    if (v < row.low) return row.low;
    if (v > row.high) return row.high;
    return v;
  };
  // A text that does not read enters as 0 and is then clamped too: with low 10 and high 12 an
  // unreadable open becomes 10.
  row.open = clamp(decimal_or(k.open(), Decimal()));
  row.close = clamp(decimal_or(k.close(), Decimal()));
  row.amount = k.amount();
  row.balance = decimal_or(k.balance(), Decimal());
  row.timestamp = k.timestamp();
  row.factor_a = decimal_or(k.factor_a(), Decimal(1));
  row.factor_b = decimal_or(k.factor_b(), Decimal());
  row.trade_session = k.trade_session();
  return row;
}

// The braces fill by position, so the getters must keep the order that `Trade` expects; the cast
// is written out because braces refuse an implicit narrowing conversion.
st::Trade convert_trade_row(const gw::GetTradesResponse_Trade& t) {
  return st::Trade{t.sequence_id(), t.exchange_id(), t.price(), static_cast<std::uint64_t>(t.amount()),
                   t.timestamp(), t.direction(), t.trade_type(), t.trade_session()};
}

}  // namespace engine::ws::binary::client
