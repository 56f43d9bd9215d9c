/*
 * Turns a finished PortfolioView into one compact JSON text. write_portfolio_view_json opens the
 * top-level object in a local Writer and passes that writer to one helper per record, and the
 * helpers write their members through Out. The order of the calls is the order of the members in
 * the text, so moving a line changes the output. All helpers share the one writer, so each must
 * close what it opens before it returns, and each key must be followed by exactly one value.
 * props_to_json_value stands apart: it builds a json Value instead of text.
 */
#include "engine-signal/portfolio/view.h"

#include "engine/components/markets/market.h"
#include "engine/components/stock/counter.h"
#include "engine/util/json/write.h"

namespace engine_signal::portfolio {

namespace {

namespace stock = engine::components::stock;
namespace markets = engine::components::markets;
namespace api = engine::components::portfolio::api;
using engine::util::json::Writer;

// Writes one record's members.
class Out {
 public:
  explicit Out(Writer& w) : w_(w) {}
  // The base of the string members: the key goes out first, then the value, and returning *this
  // lets calls be chained in output order. Both arguments are views, read only during the call.
  Out& text(std::string_view key, std::string_view value) {
    w_.key(key);
    w_.string(value);
    return *this;
  }
  // The string made by to_string() is a temporary that lives until text() has returned, so its
  // view must not be kept beyond that call.
  Out& decimal(std::string_view key, const Decimal& value) { return text(key, value.to_string()); }
  // The key is written even when the value is absent, so a reader always finds the member and sees
  // "--". Use optional() where the whole member should vanish instead.
  Out& dashed(std::string_view key, const OptDecimal& value) {
    w_.key(key);
    json_write_decimal_or_dash(value, w_);
    return *this;
  }
  // The test comes before the key because a key with no value after it would break the JSON. An
  // absent value therefore leaves no trace in the object, not even a null.
  Out& optional(std::string_view key, const OptDecimal& value) {
    if (value) decimal(key, *value);
    return *this;
  }
  // Only absence drops the member. An optional that holds an empty string is still written, as "".
  Out& optional(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    return *this;
  }
  // The cut to the value's own number of places happens here and not in the view, so the stored
  // decimal keeps its full precision. For example, 12.345 with 2 places gives "12.34", and a value
  // made by DisplayDecimal::none() gives "--".
  Out& display(std::string_view key, const DisplayDecimal& value) {
    return text(key, engine::util::display_decimal_text(value));
  }
  Out& currency(std::string_view key, const Currency& value) { return text(key, markets::currency_name(value)); }
  Out& boolean(std::string_view key, bool value) {
    w_.key(key);
    w_.boolean(value);
    return *this;
  }
  // Written as a bare JSON number, unlike the decimals, which go out as strings. Used for
  // timestamps and counts, and the value may be negative.
  Out& integer(std::string_view key, std::int64_t value) {
    w_.key(key);
    w_.number(value);
    return *this;
  }
  Writer& writer() { return w_; }

 private:
  // Held by reference and the only state of an Out. Several Outs can therefore take turns on one
  // writer, and an Out can go on after other code has written to the same writer. The writer must
  // outlive them.
  Writer& w_;
};

// Writes one complete object, so the caller must be at a place where a value is expected, such as
// inside an array. The object has three runs: the fixed members of the inner row, its extra
// members, and then the members added by the render.
void write_row(Writer& w, const StockHoldRow& r) {
  const auto& row = r.row;
  w.begin_object();
  Out o(w);
  // A row whose counter is still the default one gets an empty "counter_id" instead of that
  // counter's own text. The members derived from the counter, from "prefix" to "region", are
  // written in both cases.
  o.text("counter_id", row.counter_id == stock::counter_default() ? std::string_view() : row.counter_id.text())
      .text("prefix", stock::counter_product(row.counter_id))
      .text("market", stock::counter_market(row.counter_id))
      .text("code", stock::counter_display_code(row.counter_id).view())
      .text("region", markets::market_region_name(row.counter_id.region()))
      .text("name", row.name)
      .text("security_name", row.security_name)
      .currency("currency", row.currency)
      .decimal("last_done", row.last_done)
      .decimal("prev_close", row.prev_close)
      .decimal("quantity", row.quantity)
      .decimal("available_quantity", row.available_quantity)
      .display("market_value", row.market_value)
      .display("equity_value", row.equity_value)
      .display("today_invest", row.today_invest)
      .dashed("cost_price", row.cost_price)
      .dashed("average_cost", row.average_cost)
      .dashed("diluted_avg_cost", row.diluted_avg_cost)
      .display("finally_unrealized_pl", row.finally_unrealized_pl)
      .text("finally_unrealized_pl_percent", row.finally_unrealized_pl_percent)
      .display("today_pl", row.today_pl)
      .text("today_pl_percent", row.today_pl_percent)
      .optional("position_sign", row.position_sign)
      .text("margin_percent", row.margin_percent)
      .display("margin_value", row.margin_value)
      .text("t_0", row.t_0)
      .text("t_1", row.t_1)
      .text("t_2", row.t_2)
      .text("t_n", row.t_n)
      .text("settled_unavailable", row.settled_unavailable)
      .text("unsettle_unavailable", row.unsettle_unavailable)
      .boolean("latency", row.latency);
  // The extra members keep their own order and land between "latency" and
  // "market_value_exchanged". Their values are already JSON values, so a null is written as null
  // and not left out. The keys are not compared with the fixed ones, so whoever fills the list
  // must pick names that differ from them.
  for (const auto& [key, value] : row.extra) {
    w.key(key);
    w.value(value);
  }
  // The same Out carries on after the loop, since it holds nothing but the writer.
  o.decimal("market_value_exchanged", r.market_value_exchanged)
      .decimal("finally_unrealized_pl_exchanged", r.finally_unrealized_pl_exchanged)
      .decimal("today_pl_exchanged", r.today_pl_exchanged)
      .text("hold_ratio", r.hold_ratio)
      .text("market_ratio", r.market_ratio);
  w.end_object();
}

// Split at "/" into at most three pieces; the code keeps any further "/".
struct IdPieces {
  // Views into the id given to split_id, so they are valid only while that text lives. A piece
  // that the id lacks stays empty.
  std::string_view prefix, market, code;
};
// "FD/SH/123/X" gives "FD", "SH" and "123/X", because only the first two slashes split. "ABC"
// gives the prefix "ABC" and nothing else.
IdPieces split_id(std::string_view id) {
  IdPieces p;
  const auto first = id.find('/');
  // Without a slash, first is npos and substr takes the whole id, so this line serves both cases.
  // The return below must come before first + 1 is used, since npos + 1 wraps round to 0 and would
  // yield the whole id again.
  p.prefix = id.substr(0, first);
  if (first == std::string_view::npos) return p;
  // A slash at the very end is fine: substr accepts a start equal to the length and returns an
  // empty view, so "FD/" has an empty market and code.
  const auto rest = id.substr(first + 1);
  const auto second = rest.find('/');
  p.market = rest.substr(0, second);
  if (second != std::string_view::npos) p.code = rest.substr(second + 1);
  return p;
}

// Takes the counter id as plain text and splits it here, whereas write_row gets its parts from a
// parsed counter. The code is thus written just as it stands in the id, and an id of an unusual
// shape still yields a full row.
void write_general(Writer& w, const GeneralHoldRow& r) {
  const IdPieces id = split_id(r.counter_id);
  w.begin_object();
  Out o(w);
  // The region is looked up only when the id has a market piece. For "ABC" it is written as "" and
  // the market parser is not called.
  o.text("counter_id", r.counter_id)
      .text("prefix", id.prefix)
      .text("market", id.market)
      .text("code", id.code)
      .text("region", id.market.empty() ? std::string_view()
                                        : markets::market_region_name(markets::parse_market_region(id.market)))
      .text("name", r.name);
  // The chain is broken here because "isin" depends on a condition. It has to stay between "name"
  // and "currency" to keep the declared order.
  if (!r.isin.empty()) o.text("isin", r.isin);
  o.currency("currency", r.currency)
      .decimal("quantity", r.quantity)
      .decimal("available_quantity", r.available_quantity)
      .text("freeze_quantity", r.freeze_quantity)
      .display("market_value", r.market_value)
      .display("finally_unrealized_pl", r.finally_unrealized_pl)
      .display("today_pl", r.today_pl)
      .decimal("income", r.income)
      .text("recent_trading_day", r.recent_trading_day)
      .text("close_price", r.close_price)
      .text("price_time", r.price_time)
      .text("settled_unavailable", r.settled_unavailable)
      .text("unsettle_unavailable", r.unsettle_unavailable)
      .text("hold_ratio", r.hold_ratio);
  w.end_object();
}

// Writes only the object; the caller has already written the region as its key. Absent limits and
// withdrawal amounts show as "--" here, so the set of members is the same for every market.
void write_market(Writer& w, const MarketPortfolioView& m) {
  w.begin_object();
  Out(w)
      .currency("currency", m.currency)
      .decimal("all_market_value", m.all_market_value)
      .decimal("all_hold_pl", m.all_hold_pl)
      .text("all_hold_pl_percent", m.all_hold_pl_percent)
      .decimal("all_today_pl", m.all_today_pl)
      .text("all_today_pl_percent", m.all_today_pl_percent)
      .decimal("total_cash", m.total_cash)
      .decimal("balance", m.balance)
      .dashed("withdraw_cash", m.withdraw_cash)
      .dashed("withdraw_cash_ex_mmf", m.withdraw_cash_ex_mmf)
      .decimal("frozen_buy_cash", m.frozen_buy_cash)
      .text("outstanding_cash", m.outstanding_cash)
      .decimal("external_amount", m.external_amount)
      .decimal("debt_cash", m.debt_cash)
      .decimal("net_asset", m.net_asset)
      .dashed("available_buy_limit", m.available_buy_limit)
      .decimal("max_buy_limit", m.max_buy_limit)
      .decimal("init_margin", m.init_margin)
      .decimal("maintenance_margin", m.maintenance_margin)
      .decimal("margin_call", m.margin_call);
  w.end_object();
}

// The set of members varies from row to row, because several are left out when absent. The two
// withdrawal amounts differ: "withdraw_cash" disappears when absent, while "withdraw_cash_ex_mmf"
// stays as "--". In write_market both stay.
void write_cash(Writer& w, const CashBalanceView& c) {
  w.begin_object();
  Out(w)
      .currency("currency", c.currency)
      .decimal("balance", c.balance)
      .decimal("external_amount", c.external_amount)
      .optional("outstanding", c.outstanding)
      .decimal("frozen_buy_cash", c.frozen_buy_cash)
      .optional("withdraw_cash", c.withdraw_cash)
      .dashed("withdraw_cash_ex_mmf", c.withdraw_cash_ex_mmf)
      .decimal("total_amount", c.total_amount)
      .decimal("financing_amount", c.financing_amount)
      .optional("interest_amount", c.interest_amount)
      .optional("repayment_amount", c.repayment_amount)
      .optional("loan_limit", c.loan_limit)
      .optional("settled_cash", c.settled_cash)
      .text("t_0", c.t_0)
      .text("t_1", c.t_1)
      .text("t_2", c.t_2)
      .text("t_n", c.t_n)
      .decimal("debit_interest", c.debit_interest);
  w.end_object();
}

void write_leverage(Writer& w, const LeverageView& l) {
  w.begin_object();
  Out o(w);
  o.decimal("total_equity_balance", l.total_equity_balance)
      .decimal("init_margin", l.init_margin)
      .decimal("maintenance_margin", l.maintenance_margin)
      .dashed("force_margin", l.force_margin)
      .decimal("margin_call", l.margin_call)
      .decimal("dismiss", l.dismiss)
      .text("risk_level", api::risk_level_name(l.risk_level))
      .decimal("lever", l.lever)
      .text("status", leverage_status_name(l.status))
      .decimal("credit_limit", l.credit_limit)
      .decimal("used_credit_limit", l.used_credit_limit)
      .decimal("remain_credit_limit", l.remain_credit_limit)
      .decimal("used_credit_limit_ratio", l.used_credit_limit_ratio)
      .text("used_credit_limit_percent", l.used_credit_limit_percent);
  // The list needs the raw writer, as Out writes only single values. Each entry gets a short-lived
  // Out, and every object and the array must be closed before the outer chain resumes below. With
  // no entries the member is still there, as [].
  w.key("used_finance_list");
  w.begin_array();
  for (const auto& f : l.used_finance_list) {
    w.begin_object();
    Out(w).currency("currency", f.currency).decimal("used_finance", f.used_finance);
    w.end_object();
  }
  w.end_array();
  o.integer("update_at", l.update_at)
      .decimal("trade_credit", l.trade_credit)
      .text("trade_credit_expired_at", l.trade_credit_expired_at)
      .boolean("allow_adjust", l.allow_adjust)
      .boolean("is_wait_review", l.is_wait_review)
      .decimal("min_finance_amount", l.min_finance_amount)
      .decimal("max_finance_amount", l.max_finance_amount)
      .text("main_currency", l.main_currency)
      .decimal("max_credit_amount", l.max_credit_amount)
      .dashed("available_buy_limit", l.available_buy_limit)
      .decimal("max_buy_limit", l.max_buy_limit);
  w.end_object();
}

// Nearly all members are plain decimals, which are written even when zero. Only
// "total_withdraw_cash" can be "--", and "t_times" is a bare number. The risk level and the
// leverage status go through the same name functions as in write_leverage, so both objects use the
// same words.
void write_overview(Writer& w, const OverviewView& v) {
  w.begin_object();
  Out(w)
      .decimal("total_fortune", v.total_fortune)
      .decimal("total_debt", v.total_debt)
      .decimal("total_cash", v.total_cash)
      .dashed("total_withdraw_cash", v.total_withdraw_cash)
      .decimal("total_market_value", v.total_market_value)
      .decimal("total_stock_option_warrant_market_value", v.total_stock_option_warrant_market_value)
      .decimal("total_stock_market_value", v.total_stock_market_value)
      .decimal("total_option_market_value", v.total_option_market_value)
      .decimal("total_warrant_market_value", v.total_warrant_market_value)
      .decimal("total_fund_market_value", v.total_fund_market_value)
      .decimal("total_bond_market_value", v.total_bond_market_value)
      .decimal("total_other_market_value", v.total_other_market_value)
      .decimal("total_va_market_value", v.total_va_market_value)
      .decimal("total_margin_value", v.total_margin_value)
      .decimal("total_debit_interest", v.total_debit_interest)
      .decimal("total_hold_pl", v.total_hold_pl)
      .decimal("total_stock_option_warrant_pl", v.total_stock_option_warrant_pl)
      .decimal("total_stock_pl", v.total_stock_pl)
      .decimal("total_option_pl", v.total_option_pl)
      .decimal("total_warrant_pl", v.total_warrant_pl)
      .decimal("total_fund_pl", v.total_fund_pl)
      .decimal("total_bond_pl", v.total_bond_pl)
      .decimal("total_other_pl", v.total_other_pl)
      .decimal("total_va_pl", v.total_va_pl)
      .text("total_stock_option_warrant_pl_percent", v.total_stock_option_warrant_pl_percent)
      .decimal("total_fund_income", v.total_fund_income)
      .decimal("total_bond_income", v.total_bond_income)
      .decimal("total_other_income", v.total_other_income)
      .decimal("total_today_pl", v.total_today_pl)
      .decimal("total_stock_option_warrant_today_pl", v.total_stock_option_warrant_today_pl)
      .decimal("total_stock_today_pl", v.total_stock_today_pl)
      .decimal("total_option_today_pl", v.total_option_today_pl)
      .decimal("total_warrant_today_pl", v.total_warrant_today_pl)
      .decimal("total_fund_today_pl", v.total_fund_today_pl)
      .decimal("total_bond_today_pl", v.total_bond_today_pl)
      .decimal("total_other_today_pl", v.total_other_today_pl)
      .decimal("total_va_today_pl", v.total_va_today_pl)
      .text("total_stock_option_warrant_today_pl_percent", v.total_stock_option_warrant_today_pl_percent)
      .decimal("available_cash", v.available_cash)
      .decimal("max_purchase", v.max_purchase)
      .decimal("credit_limit", v.credit_limit)
      .text("risk_level", api::risk_level_name(v.risk_level))
      .decimal("margin_call", v.margin_call)
      .decimal("lever", v.lever)
      .text("leverage_status", leverage_status_name(v.leverage_status))
      .integer("t_times", v.t_times);
  w.end_object();
}

// Serves both charts of the assets distribution. The caller writes the key first, and an empty
// list gives [].
void write_chart(Writer& w, const std::vector<api::ChartItem>& items) {
  w.begin_array();
  for (const auto& i : items) {
    w.begin_object();
    Out(w).decimal("amount", i.amount).text("color", i.color).text("name", i.name).text("pre", i.pre);
    w.end_object();
  }
  w.end_array();
}

// Writes the key as well as the array, so a list without rows still appears as [] and the member
// is never missing.
void write_generals(Writer& w, std::string_view key, const std::vector<GeneralHoldRow>& rows) {
  w.key(key);
  w.begin_array();
  for (const auto& r : rows) write_general(w, r);
  w.end_array();
}

}  // namespace

void json_write_decimal_or_dash(const OptDecimal& value, Writer& w) {
  if (value) w.string(value->to_string());
  else w.string("--");
}

// The names are part of the JSON and are returned as views of string literals, so they stay valid
// for the whole run.
std::string_view leverage_status_name(LeverageStatus status) noexcept {
  switch (status) {
    case LeverageStatus::unused_and_no_value: return "unused_and_no_value";
    case LeverageStatus::unused_and_has_value: return "unused_and_has_value";
    case LeverageStatus::used_and_no_value: return "used_and_no_value";
    case LeverageStatus::used_and_has_value: return "used_and_has_value";
  }
  // Reached only by a value outside the four enumerators, which the enum's byte can hold. The
  // switch has no default, so compilers that check enum switches can point out an enumerator added
  // without a name.
  return "unused_and_no_value";
}

// The text is built in a local writer and added to out in the last step. What out already holds is
// kept, and an exception while writing leaves it unchanged.
void write_portfolio_view_json(const PortfolioView& view, std::string& out) {
  Writer w;
  w.begin_object();
  w.key("props");
  w.begin_object();
  Out(w)
      .text("account_channel", view.props.account_channel)
      .text("aaid", view.props.aaid)
      .text("currency", view.props.currency);
  w.end_object();
  w.key("stock_hold");
  w.begin_object();
  // A std::map is walked in ascending key order, so "HK" comes before "US" however the rows were
  // filled in, and equal views give equal text. Within a region the rows keep their vector order.
  for (const auto& [region, rows] : view.stock_hold) {
    w.key(region);
    w.begin_array();
    for (const auto& r : rows) write_row(w, r);
    w.end_array();
  }
  w.end_object();
  write_generals(w, "fund_hold", view.fund_hold);
  write_generals(w, "bond_hold", view.bond_hold);
  write_generals(w, "other_hold", view.other_hold);
  w.key("market_portfolio");
  w.begin_object();
  for (const auto& [region, m] : view.market_portfolio) {
    w.key(region);
    write_market(w, m);
  }
  w.end_object();
  w.key("cash_balance");
  w.begin_array();
  for (const auto& c : view.cash_balance) write_cash(w, c);
  w.end_array();
  w.key("leverage");
  write_leverage(w, view.leverage);
  w.key("overview");
  write_overview(w, view.overview);
  w.key("assets_distribution");
  // Binds to the optional itself and tests whether it holds a value. The key is already written at
  // this point, so the else branch must supply a value, which is null.
  if (const auto& a = view.assets_distribution) {
    w.begin_object();
    Out(w).currency("currency", a->currency);
    w.key("currency_chart");
    write_chart(w, a->currency_chart);
    Out(w).integer("last_update_at", a->last_update_at);
    w.key("pie_chart");
    write_chart(w, a->pie_chart);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  out += w.text();
}

// Not the same set as the "props" object of the view: this one has "disable_cashes" and no
// "currency". The members appear in the order in which they are pushed.
engine::util::json::Value props_to_json_value(const app::Props& props) {
  using engine::util::json::Object;
  using engine::util::json::Value;
  Object o;
  o.push_back({"account_channel", Value(props.account_channel)});
  o.push_back({"aaid", Value(props.aaid)});
  o.push_back({"disable_cashes", Value(props.disable_cashes)});
  return Value(std::move(o));
}

}  // namespace engine_signal::portfolio
