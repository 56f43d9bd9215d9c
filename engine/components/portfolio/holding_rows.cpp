/*
 * Turns one holding of the account into a display row. A stock, option or crypto holding is first
 * flattened into HoldingRoles, then build_row runs its steps over those roles, the live record
 * from the stock store and the lookup maps in RowInputs. The order matters: choosing the prices
 * also settles the trade status that picks the day values, and margin reuses the market value
 * worked out before it. Arithmetic that leaves the decimal range yields nothing and marks the row
 * as overflowed, so the row is still completed.
 */
#include "engine/components/portfolio/holding_rows.h"

#include "engine/components/markets/market.h"
#include "engine/components/portfolio/option_entries.h"
#include "engine/components/portfolio/value_helpers.h"
#include "engine/log/log.h"

namespace engine::components::portfolio {

namespace {

constexpr std::string_view kTarget = "engine::components::portfolio::portfolio";

using util::Decimal;
using OptDecimal = std::optional<Decimal>;

DisplayDecimal shown(const OptDecimal& d) { return d ? DisplayDecimal{*d, 0} : DisplayDecimal::none(); }

// The percentage of a ratio, "--" when it does not fit.
std::string ratio_text(const Decimal& ratio) { return format_percent_value_checked(ratio).value_or("--"); }

bool status_in(std::int32_t ts, std::initializer_list<std::int32_t> codes) {
  for (auto c : codes)
    if (c == ts) return true;
  return false;
}

// One consistent choice of figures: p becomes last_done, q becomes prev_close and r values the
// equity. The status travels with them because step 2 must pick day values for the same session
// the prices came from.
struct Prices {
  Decimal p, q, r;
  std::int32_t status = 0;
};

// The live quote's prices, when a pair applies for the live trade status.
std::optional<Prices> live_prices(const stock::Stock& s, const RowConfig& config) {
  // The regular last price becomes r below whatever the session, so a record without it is passed
  // over even when it has a pre-market or overnight pair.
  if (!s.trading.data.last_done) return std::nullopt;
  const std::int32_t ts = s.trade_status;
  std::optional<QuotePair> pair;
  if (ts == 201 || ts == 206) {
    if (config.use_prepost_price) pair = positive_quote_pair(s.pre_post->data);
  } else if (ts == 207) {
    if (config.use_overnight_price) pair = positive_quote_pair(s.over_night->data);
  } else if (ts == 203) {
    // At 203 the pre_post last price is set against the regular previous close: 21 and 19 in the
    // live record give p 21 and q 19. At 201 and 206 both figures come from pre_post.
    if (config.use_prepost_price) pair = positive_quote_pair(s.pre_post->data.last_done, s.trading.data.prev_close);
  } else if (status_in(ts, {108, 121, 204, 205, 209}) || ts < 100 || ts >= 1000) {
    // closed sessions show the holding's own figures
  } else {
    pair = positive_quote_pair(s.trading.data);
  }
  if (!pair) return std::nullopt;
  return Prices{pair->last_done, pair->prev_close, *s.trading.data.last_done, ts};
}

Prices own_prices(const HoldingRoles& h, const RowConfig& config) {
  const std::int32_t ts = h.trade_status;
  // A kind without night figures leaves night_last at zero, so status 207 falls through to the
  // rules below.
  if (ts == 207 && config.use_overnight_price && h.night_last.is_positive())
    return {h.night_last, h.night_prev_close, h.regular_last, ts};
  if (config.use_prepost_price && status_in(ts, {201, 203, 204, 206, 207, 209})) {
    // b serves as q and r, and as p when there is no positive market price. A stock at 207 with
    // market price 11 and previous close 9 gives 11, 9, 9.
    const Decimal& b = (ts == 201 || ts == 206) ? h.pretrade_close : h.prev_close;
    return {h.market_price.is_positive() ? h.market_price : b, b, b, ts};
  }
  if (!config.use_prepost_price && (ts == 201 || ts == 206)) return {h.pretrade_close, h.pretrade_close, h.pretrade_close, ts};
  return {h.regular_last, h.prev_close, h.regular_last, ts};
}

// a × b, marking the row when it does not fit.
OptDecimal mul(const Decimal& a, const Decimal& b, HoldingRow& row) {
  auto v = a.checked_mul(b);
  if (!v) row.overflowed = true;
  return v;
}

OptDecimal mul(const OptDecimal& a, const OptDecimal& b, HoldingRow& row) {
  // A missing operand is not an overflow in itself, so nothing is marked here; whoever lost it to
  // overflow has to mark the row.
  if (!a || !b) return std::nullopt;
  return mul(*a, *b, row);
}

std::string zero_if_empty(const std::string& s) { return s.empty() ? "0" : s; }

bool settles_as_zero(const stock::Counter& counter) {
  const auto product = stock::counter_product(counter);
  return product == "ST" || product == "ETF" || product == "OP" || product == "WT" || product == "VA";
}

}  // namespace

namespace {

// The roles every holding kind fills the same way.
template <class Hold>
HoldingRoles common_roles(const Hold& h) {
  // The text, counter and currency members point into h, so h must outlive the roles. Members a
  // kind lacks keep their zero or empty default, which own_prices relies on.
  HoldingRoles r;
  r.counter_id = &h.counter_id;
  r.name = &h.name;
  r.security_name = &h.security_name;
  r.currency = &h.currency;
  r.regular_last = h.last_done;
  r.prev_close = h.prev_close;
  r.quantity = h.quantity;
  r.available_quantity = h.available_quantity;
  r.today_pl = h.today_pl;
  r.invest = h.stock_invest_of_today;
  r.average_cost = h.average_cost;
  r.diluted_avg_cost = h.diluted_avg_cost;
  r.achieves_pl = h.achieves_pl;
  r.achieves_diluted_pl = h.achieves_diluted_pl;
  r.achieves_pl_percent = &h.achieves_pl_percent;
  r.achieves_diluted_pl_percent = &h.achieves_diluted_pl_percent;
  r.trade_status = static_cast<std::int32_t>(h.trade_status);
  r.settled_unavailable = &h.settled_unavailable;
  r.unsettle_unavailable = &h.unsettle_unavailable;
  return r;
}

// Stocks and crypto also carry pre-market figures, a position sign, and count one unit each.
template <class Hold>
HoldingRoles unit_roles(const Hold& h) {
  HoldingRoles r = common_roles(h);
  r.market_price = h.market_price;
  r.pretrade_close = h.pretrade_close;
  r.quantity_factor = h.quantity;
  r.pretrade_today_pl = h.pretrade_today_pl;
  r.pretrade_invest = h.pretrade_stock_invest_of_today;
  if (!h.position_sign.empty()) r.position_sign = h.position_sign;
  return r;
}

}  // namespace

HoldingRoles holding_roles(const api::StockHold& h) {
  HoldingRoles r = unit_roles(h);
  r.night_last = h.night_last_done;
  r.night_prev_close = h.night_prev_close;
  return r;
}

HoldingRoles holding_roles(const api::UsOption& h) {
  HoldingRoles r = common_roles(h);
  // One contract with multiplier 100 gives a factor of 100. The checked product is empty on
  // overflow, and build_row turns that into the overflowed mark.
  r.quantity_factor = h.quantity.checked_mul(h.contract_multiplier);
  return r;
}

HoldingRoles holding_roles(const api::CryptoHold& h) { return unit_roles(h); }

HoldingRow build_row(const HoldingRoles& h, const stock::SharedStock& stock, const RowInputs& inputs) {
  const RowConfig& config = inputs.config;
  HoldingRow row;
  row.counter_id = *h.counter_id;
  row.name = h.name->empty() ? std::string("--") : *h.name;
  row.security_name = *h.security_name;
  row.currency = *h.currency;
  row.quantity = h.quantity;
  row.available_quantity = h.available_quantity;
  row.average_cost = h.average_cost;
  row.diluted_avg_cost = h.diluted_avg_cost;
  row.position_sign = h.position_sign;
  row.settled_unavailable = *h.settled_unavailable;
  row.unsettle_unavailable = *h.unsettle_unavailable;
  row.latency = stock && stock->stock_data.latency;

  // Step 1: prices.
  std::optional<Prices> live = stock ? live_prices(*stock, config) : std::nullopt;
  // The live record wins as a whole or not at all. When it gives no pair, the status comes from
  // the holding too: a live 201 with the pre/post switch off and a holding at 105 gets the regular
  // day values in step 2.
  const Prices prices = live ? *live : own_prices(h, config);
  const Decimal& p = prices.p;
  const Decimal& q = prices.q;
  row.last_done = p;
  row.prev_close = q;
  const std::int32_t ts = prices.status;

  // Step 2: day values.
  OptDecimal carried;
  Decimal invest;
  if (ts == 201 || ts == 206) {
    // The carried profit needs the switch, but the pre-market invested amount is the base of the
    // percentage either way.
    if (config.use_prepost_price) carried = h.pretrade_today_pl;
    invest = h.pretrade_invest;
  } else {
    carried = h.today_pl;
    invest = h.invest;
  }
  row.today_invest = DisplayDecimal{invest, 0};

  // Step 3: quantity factor and values.
  const OptDecimal& m = h.quantity_factor;
  // mul stays silent on a missing factor, so the overflow from holding_roles is recorded here.
  if (!m) row.overflowed = true;
  row.market_value = shown(mul(m, p, row));
  // Equity uses r, not p: 100 units at a live pre-market 21 with a regular last of 20 give a
  // market value of 2100 and an equity value of 2000.
  row.equity_value = shown(mul(m, OptDecimal(prices.r), row));

  // Step 4: cost.
  const OptDecimal cost = config.use_average_cost ? h.average_cost : h.diluted_avg_cost;
  row.cost_price = cost;
  // The absolute quantity keeps the cost of a short position positive: -100 units at 6 cost 600.
  // The profit below uses the signed m, so a price above cost is a loss for a short.
  const OptDecimal abs_m = m ? OptDecimal(m->abs()) : std::nullopt;
  const OptDecimal cost_value = mul(cost, abs_m, row);
  row.cost_value = shown(cost_value);

  // Step 5: unrealized profit.
  const bool m_zero = m && m->is_zero();
  // A zero quantity leaves nothing to compute, so the server's profit is used even with the switch
  // off. A factor lost to overflow is not zero and stays in this branch.
  if (!m_zero && !config.server_achieves_pl) {
    if (!p.is_positive()) {
      row.finally_unrealized_pl = DisplayDecimal{Decimal(), 0};
      row.finally_unrealized_pl_percent = ratio_text(Decimal());
    } else if (cost) {
      OptDecimal u;
      if (auto diff = p.checked_sub(*cost)) u = mul(OptDecimal(*diff), m, row);
      else row.overflowed = true;
      if (u) {
        // The percentage comes from the already truncated amount, so it matches the profit shown.
        // Price 10, cost 6 and 100 units give 400 over 600, shown as 66.66%.
        const Decimal cut = truncate_places(*u, 2);
        row.finally_unrealized_pl = DisplayDecimal{cut, 0};
        row.finally_unrealized_pl_percent = cost_value ? optional_ratio_percent_text(cut, *cost_value) : "--";
      } else {
        row.finally_unrealized_pl_percent = "--";
      }
    } else {
      row.finally_unrealized_pl_percent = "--";
    }
  } else {
    const std::string& text = config.use_average_cost ? *h.achieves_pl_percent : *h.achieves_diluted_pl_percent;
    row.finally_unrealized_pl = DisplayDecimal{config.use_average_cost ? h.achieves_pl : h.achieves_diluted_pl, 0};
    row.finally_unrealized_pl_percent = text.empty() ? std::string("--") : text;
  }

  // Step 6: day profit.
  if (p.is_zero() || q.is_zero()) {
    ENGINE_LOG(log::Level::debug, kTarget, "skip today_pl due to uninitialized data");
  } else {
    const api::AccountOverviewLiquidationList* window = nullptr;
    if (inputs.liquidation) {
      auto it = inputs.liquidation->find(std::string(markets::market_region_name(row.counter_id.region())));
      if (it != inputs.liquidation->end()) window = &it->second;
    }
    // A window known for the market decides alone; status 101 is consulted only for a market
    // without one.
    const bool cleared = window ? liquidation_window_open(*window) : ts == 101;
    if (cleared) {
      ENGINE_LOG(log::Level::debug, kTarget, "skip today_pl due to clean");
      row.today_pl = DisplayDecimal{Decimal(), 0};
    } else {
      OptDecimal day;
      // When the subtraction fails mul never runs, so the mark is set here. With p 10, q 9, 100
      // units and 5 carried, day ends as 1 × 100 + 5 = 105.
      if (auto diff = p.checked_sub(q)) day = mul(OptDecimal(*diff), m, row);
      else row.overflowed = true;
      if (day && carried) {
        day = day->checked_add(*carried);
        if (!day) row.overflowed = true;
      }
      if (day) row.today_pl = DisplayDecimal{truncate_places(*day, 2), 0};
    }
  }
  row.today_pl_percent =
      row.today_pl.precision >= 0 ? optional_ratio_percent_text(row.today_pl.value, invest) : std::string("--");

  // Step 7: margin.
  const api::MarginRatio* ratio = nullptr;
  if (inputs.margin_ratios) {
    auto it = inputs.margin_ratios->find(row.counter_id);
    if (it != inputs.margin_ratios->end()) ratio = &it->second;
  }
  if (ratio) {
    if (auto f = Decimal(1).checked_sub(ratio->im_factor)) {
      // An im_factor of 0.25 leaves 0.75, so a market value of -1000 gives -750. Without a market
      // value the percentage is still shown.
      if (row.market_value.precision >= 0) row.margin_value = shown(mul(*f, row.market_value.value, row));
      row.margin_percent = ratio_text(*f);
    } else {
      row.overflowed = true;
      row.margin_percent = "--";
    }
  } else {
    row.margin_percent = (m && m->is_negative()) ? "--" : "0.00%";
  }

  // Step 8: settlement texts.
  const api::Outstanding* out = nullptr;
  if (inputs.outstanding) {
    auto it = inputs.outstanding->find(std::string(row.counter_id.text()));
    if (it != inputs.outstanding->end()) out = &it->second;
  }
  // An entry with an empty text reads 0 whatever the product; the product matters only when there
  // is no entry.
  if (out) {
    row.t_0 = zero_if_empty(out->trade_0);
    row.t_1 = zero_if_empty(out->trade_1);
    row.t_2 = zero_if_empty(out->trade_2);
    row.t_n = zero_if_empty(out->trade_n);
  } else {
    const char* text = settles_as_zero(row.counter_id) ? "0" : "--";
    row.t_0 = row.t_1 = row.t_2 = row.t_n = text;
  }
  return row;
}

namespace {
const stock::StockStore& store_of(const RowInputs& inputs) {
  return inputs.store ? *inputs.store : stock::StockStore::global();
}
}  // namespace

HoldingRow stock_holding_row(const api::StockHold& h, const RowInputs& inputs) {
  return build_row(holding_roles(h), store_of(inputs).get(h.counter_id), inputs);
}

HoldingRow crypto_holding_row(const api::CryptoHold& h, const RowInputs& inputs) {
  return build_row(holding_roles(h), store_of(inputs).get(h.counter_id), inputs);
}

HoldingRow option_holding_row(const api::UsOption& h, const RowInputs& inputs) {
  // The option and its underlying from one moment of the store.
  const stock::Counter wanted[] = {h.counter_id, h.underlying_counter_id.value_or(stock::Counter())};
  // The default counter in the second slot only fills the array: without an underlying the span
  // covers one element, and found[1] must not be read.
  auto found = store_of(inputs).get_many(std::span(wanted, h.underlying_counter_id ? 2 : 1));
  stock::SharedStock own = found[0];
  stock::SharedStock underlying = h.underlying_counter_id ? found[1] : nullptr;
  HoldingRow row = build_row(holding_roles(h), own, inputs);
  add_option_entries(row.extra, h, own, underlying, inputs.interest_rate);
  return row;
}

void build_holding_row(const std::vector<api::UsOption>& options, const RowInputs& inputs,
                       std::vector<HoldingRow>& rows) {
  for (const auto& h : options) rows.push_back(option_holding_row(h, inputs));
}

}  // namespace engine::components::portfolio
