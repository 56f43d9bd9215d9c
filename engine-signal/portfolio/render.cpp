/*
 * Builds the complete view of one account from its overview, whatever optional records have
 * arrived, and exchange rates. render_portfolio first makes the rows, sums them by currency, and
 * then converts the sums into the base currency or a region's currency. Ratios come last, because
 * they need the finished totals and region views. One Calc runs through the whole render, so an
 * out-of-range result anywhere in it becomes 0 and leads to a single warning at the end. Missing
 * optional records are replaced by overview figures, zeros or empty members.
 */
#include "engine-signal/portfolio/render.h"

#include <set>

#include "engine-signal/app/rates.h"
#include "engine/components/markets/market.h"
#include "engine/components/markets/region.h"
#include "engine/log/log.h"

namespace engine_signal::portfolio {

namespace {

namespace stock = engine::components::stock;
namespace markets = engine::components::markets;
namespace rows = engine::components::portfolio;
using engine::components::exchange_rates::RatePair;
using engine::components::exchange_rates::RateTable;
using markets::MarketRegion;
using markets::RegionCode;
using Code = Currency::Code;
using Amounts = std::unordered_map<Currency, Decimal>;

constexpr std::string_view kTarget = "engine_signal::portfolio";

// Arithmetic that never faults: a result out of range is 0 and marks the render.
struct Calc {
  // Once set it stays set for the rest of the render; nothing here clears it.
  bool overflowed = false;

  // Unwraps a checked result; every checked operation of Calc ends here, so none can set a value
  // without also setting the mark on failure.
  Decimal keep(std::optional<Decimal> v) {
    if (v) return *v;
    overflowed = true;
    return Decimal();
  }
  Decimal add(const Decimal& a, const Decimal& b) { return keep(a.checked_add(b)); }
  Decimal sub(const Decimal& a, const Decimal& b) { return keep(a.checked_sub(b)); }
  Decimal mul(const Decimal& a, const Decimal& b) { return keep(a.checked_mul(b)); }
  // Repeated currencies add up instead of replacing each other: USD 10 and then USD 5 leave one
  // USD entry of 15.
  void put(Amounts& m, const Currency& c, const Decimal& v) {
    auto [it, fresh] = m.try_emplace(c, v);
    if (!fresh) it->second = add(it->second, v);
  }
  // Negative amounts convert at the offer and all others at the bid. With bid 7.8 and offer 7.9,
  // 10 becomes 78 and -10 becomes -79.
  Decimal by_sign(const RatePair& pair, const Decimal& v) { return mul(v, v.is_negative() ? pair.offer : pair.bid); }
  // Sum of the entries with a pair, each converted by sign; uncut.
  Decimal total(const Amounts& m, const RateTable& rates) {
    Decimal sum;
    // A currency without a pair is left out of the sum and does not set the overflow mark.
    for (const auto& [c, v] : m)
      if (auto it = rates.find(c); it != rates.end()) sum = add(sum, by_sign(it->second, v));
    return sum;
  }
  // The cut comes once, after the sum: two converted amounts of 1.005 give 2.01, while cutting
  // each first would give 2.00.
  Decimal cut_total(const Amounts& m, const RateTable& rates) { return truncate_2(total(m, rates)); }
  // One amount converted and cut; 0 without a pair.
  Decimal amount(const RateTable& rates, const Currency& c, const Decimal& v) {
    auto it = rates.find(c);
    return it == rates.end() ? Decimal() : truncate_2(by_sign(it->second, v));
  }
  // Adds per currency before any conversion, so gains and losses in one currency net first. USD
  // 100 and USD -30 later convert as 70 at the bid, not as 100 at the bid and -30 at the offer.
  Amounts merge(std::initializer_list<const Amounts*> parts) {
    Amounts out;
    for (const Amounts* p : parts)
      for (const auto& [c, v] : *p) put(out, c, v);
    return out;
  }
};

// The fallback decides what a missing pair means: kZeroPair makes the amount vanish, kOnePair lets
// it through unchanged.
RatePair pair_or(const RateTable& rates, const Currency& c, RatePair fallback) {
  auto it = rates.find(c);
  return it == rates.end() ? fallback : it->second;
}
const RatePair kZeroPair{Decimal(), Decimal()};
const RatePair kOnePair{Decimal(1), Decimal(1)};

// A negative precision marks a value that is not to be counted, so it enters the sums as 0.
Decimal shown_value(const DisplayDecimal& d) { return d.precision < 0 ? Decimal() : d.value; }

// Unconverted sums keyed by currency. cost and invest are filled only from holding rows, income
// only from the general lists.
struct Totals {
  Amounts mv, pl, cost, today, invest, income;
};

void add_row(Calc& calc, Totals& t, const rows::HoldingRow& r) {
  calc.put(t.mv, r.currency, shown_value(r.market_value));
  calc.put(t.pl, r.currency, shown_value(r.finally_unrealized_pl));
  calc.put(t.cost, r.currency, shown_value(r.cost_value));
  calc.put(t.today, r.currency, shown_value(r.today_pl));
  calc.put(t.invest, r.currency, shown_value(r.today_invest));
}

// A null list gives empty totals, which later convert to 0, so callers need no separate path for
// records that have not arrived.
Totals general_totals(Calc& calc, const api::UTGeneral* list) {
  Totals t;
  if (!list) return t;
  for (const auto& h : list->list) {
    calc.put(t.mv, h.currency, h.amount);
    calc.put(t.pl, h.currency, h.holding_profit);
    calc.put(t.today, h.currency, h.recent_profit);
    calc.put(t.income, h.currency, h.sum_recent_profit);
  }
  return t;
}

bool is_warrant(const stock::Counter& c) { return stock::counter_product(c) == "WT"; }

// The currency of a region's cash balance.
Currency cash_currency_of(const MarketRegion& r) {
  // Several regions share a currency here, such as US, VAHK and NA with USD. A region not listed
  // gets a default Currency.
  switch (r.code()) {
    case RegionCode::HK: return Code::HKD;
    case RegionCode::US: case RegionCode::VAHK: case RegionCode::NA: return Code::USD;
    case RegionCode::CN: return Code::CNY;
    case RegionCode::SG: return Code::SGD;
    case RegionCode::DE: case RegionCode::EU: case RegionCode::IT: return Code::EUR;
    case RegionCode::JP: return Code::JPY;
    case RegionCode::UK: return Code::GBP;
    case RegionCode::AU: return Code::AUD;
    case RegionCode::CA: return Code::CAD;
    case RegionCode::MY: return Code::MYR;
    case RegionCode::PH: return Code::PHP;
    case RegionCode::KR: return Code::KRW;
    case RegionCode::TH: return Code::THB;
    case RegionCode::ID: return Code::IDR;
    case RegionCode::TR: return Code::TRY;
    case RegionCode::KY: return Code::KYD;
    case RegionCode::PL: return Code::PLN;
    case RegionCode::TW: return Code::TWD;
    default: return Currency();
  }
}

}  // namespace

// The currency of a region without a cash balance: the currency list's, else a fixed table in
// which CN follows the account channel.
Currency region_currency(const engine::components::exchange_rates::ExchangeRates& rates, const MarketRegion& r) {
  // An entry in the currency list wins over everything below, including the channel rule for CN.
  if (auto it = rates.currencies().find(r); it != rates.currencies().end()) return it->second;
  switch (r.code()) {
    case RegionCode::CN: {
      const std::string& channel = rates.account_channel();
      // CN is CNH for "zq" and CNY for "vexo_sg" or an empty channel. Any other channel also gets
      // CNH, but leaves a debug line.
      if (channel == "zq") return Code::CNH;
      if (channel == "vexo_sg" || channel.empty()) return Code::CNY;
      ENGINE_LOG(engine::log::Level::debug, kTarget, "fallback account channel {} to CNH", channel);
      return Code::CNH;
    }
    case RegionCode::VAHK: return Code::USD;
    // Without this case NA would fall to cash_currency_of and become USD.
    case RegionCode::NA: return Currency();
    default: return cash_currency_of(r);
  }
}

// Makes the rows of one general list. rates must convert into the currency of total, since the
// holding ratio divides a converted amount by it.
std::vector<GeneralHoldRow> build_fund_rows(const std::vector<api::UTHold>& holdings, const RateTable& rates,
                                            const Decimal& total) {
  std::vector<GeneralHoldRow> out;
  out.reserve(holdings.size());
  for (const auto& h : holdings) {
    GeneralHoldRow r;
    r.counter_id = h.counter_id;
    r.name = h.name;
    r.isin = h.isin;
    r.freeze_quantity = h.freeze_units.to_string();
    r.recent_trading_day = h.recent_trading_day;
    r.close_price = h.close_price;
    r.price_time = h.price_time;
    r.settled_unavailable = h.settled_unavailable;
    r.unsettle_unavailable = h.unsettle_unavailable;
    r.quantity = h.holding_units;
    // Out of range only for absurd unit counts: shown as 0 rather than stopping the render.
    r.available_quantity = h.holding_units.checked_sub(h.freeze_units).value_or(Decimal());
    r.income = truncate_2(h.sum_recent_profit);
    r.currency = h.currency;
    // The amounts go in uncut together with a precision of 2, unlike income above, which is cut
    // here.
    r.market_value = {h.amount, 2};
    r.finally_unrealized_pl = {h.holding_profit, 2};
    r.today_pl = {h.recent_profit, 2};
    // The ratio uses the bid for every amount and cuts the converted value before dividing. No
    // pair or a product out of range gives "--", and the latter does not mark the render, as no
    // Calc is involved.
    auto it = rates.find(h.currency);
    if (it == rates.end()) {
      r.hold_ratio = "--";
    } else if (auto v = it->second.bid.checked_mul(h.amount)) {
      r.hold_ratio = percent_text(truncate_2(*v), total);
    } else {
      r.hold_ratio = "--";
    }
    out.push_back(std::move(r));
  }
  return out;
}

// in.overview and in.props are read without a check and must be set. The rates, risk, finance,
// trade credit, cash, outstanding, general and distribution records may each be absent.
PortfolioView render_portfolio(const RenderInputs& in) {
  Calc calc;
  const auto& account = in.overview->account;
  const Currency base = in.setting.currency;
  // Given rates win; otherwise they are looked up by the account channel.
  const auto rates = in.rates ? in.rates : app::probe_exchange_rates(in.props->account_channel);
  // base_rates below is a reference to what this pointer holds, so the pointer has to stay in
  // scope as long as the table is used.
  const auto base_rates_ptr = engine::components::exchange_rates::exchange_rate_lookup(*rates, base);
  const RateTable& base_rates = *base_rates_ptr;

  // Rows.
  rows::RowInputs row_in;
  row_in.config = {in.setting.config.server_achieves_pl, in.setting.config.use_average_cost,
                   in.setting.config.use_prepost_price, in.setting.config.use_overnight_price};
  // These are borrowed pointers into the inputs; row_in must not outlive this call.
  row_in.margin_ratios = in.margin_ratios;
  row_in.outstanding = in.outstanding;
  row_in.liquidation = &in.overview->liquidation.list;
  row_in.store = in.store;

  std::vector<rows::HoldingRow> stock_rows;
  stock_rows.reserve(in.overview->stockhold.holdings.size());
  for (const auto& h : in.overview->stockhold.holdings) {
    auto row = rows::stock_holding_row(h, row_in);
    // Only warrants carry these extra members; the row is still local here, so they can be added
    // before it moves into the list.
    if (is_warrant(h.counter_id)) {
      using engine::util::json::Value;
      row.extra.emplace_back("underlying_counter_id", Value(h.underlying_counter_id));
      row.extra.emplace_back("underlying_counter_id_name", Value(h.underlying_counter_id_name));
      row.extra.emplace_back("strike_price", Value(h.strike_price));
      row.extra.emplace_back("expiry_date", Value(h.expiry_date));
    }
    stock_rows.push_back(std::move(row));
  }
  std::vector<rows::HoldingRow> option_rows;
  option_rows.reserve(in.overview->us_option.holdings.size());
  rows::build_holding_row(in.overview->us_option.holdings, row_in, option_rows);
  std::vector<rows::HoldingRow> crypto_rows;
  crypto_rows.reserve(in.overview->crypto_hold.holdings.size());
  for (const auto& h : in.overview->crypto_hold.holdings) crypto_rows.push_back(rows::crypto_holding_row(h, row_in));

  // Group totals.
  Totals stock_t, warrant_t, option_t, crypto_t;
  // Equity and margin values are gathered for plain stocks only; warrants and options enter the
  // position by market value instead.
  Amounts stock_equity, stock_margin;
  // Warrants arrive in the same list as stocks and are split off here, so each kind has totals of
  // its own.
  for (const auto& r : stock_rows) {
    if (is_warrant(r.counter_id)) {
      add_row(calc, warrant_t, r);
    } else {
      add_row(calc, stock_t, r);
      calc.put(stock_equity, r.currency, shown_value(r.equity_value));
      calc.put(stock_margin, r.currency, shown_value(r.margin_value));
    }
  }
  for (const auto& r : option_rows) add_row(calc, option_t, r);
  for (const auto& r : crypto_rows) add_row(calc, crypto_t, r);
  const Totals fund_t = general_totals(calc, in.generals ? &in.generals->fund_list : nullptr);
  const Totals bond_t = general_totals(calc, in.generals ? &in.generals->bond_list : nullptr);
  const Totals other_t = general_totals(calc, in.generals ? &in.generals->other_list : nullptr);

  // Cash and debt.
  Amounts cash, debt, bal_frozen;
  for (const auto& cb : account.cash_balance) {
    calc.put(cash, cb.currency, cb.total_amount);
    // Debt counts only what frozen buy cash does not cover. A balance of -500 with 200 frozen
    // gives -300 and is debt; with 600 frozen it gives 100 and is not.
    const Decimal bf = calc.add(cb.balance, cb.frozen_buy_cash);
    calc.put(bal_frozen, cb.currency, bf);
    if (bf.is_negative()) calc.put(debt, cb.currency, bf);
  }

  // Margin, risk and credit.
  const Amounts position = calc.merge({&stock_equity, &option_t.mv, &warrant_t.mv});
  const Decimal p_value = calc.total(position, base_rates);
  // Cash joins the position per currency before conversion, so a negative balance first nets
  // against holdings in the same currency. Both p_value and t_value stay uncut for the comparisons
  // below.
  const Amounts position_cash = calc.merge({&position, &bal_frozen});
  const Decimal t_value = calc.total(position_cash, base_rates);

  // One set of risk figures. main_currency names the currency that the margins and buy limits are
  // in, and later conversions depend on it.
  struct Risk {
    RiskLevel status = RiskLevel::Safe;
    Decimal total_asset, im, mm, fm;
    OptDecimal warning_val, available_buy_limit;
    Decimal max_buy_limit;
    Currency main_currency;
  };
  Risk channel_risk, base_risk;
  // With a risk record both sets are the same and the record's own status is used. Without it the
  // figures come from the overview: channel_risk keeps its margins in the channel currency, while
  // base_risk has them converted and gets a computed level.
  if (in.risk) {
    const auto& r = *in.risk;
    channel_risk = {r.account_risk_status, r.total_asset, r.im_margin, r.mm_margin, r.fm_margin.value_or(Decimal()),
                    r.warning_val, r.available_buy_limit, r.max_buy_limit, r.main_currency};
    base_risk = channel_risk;
  } else {
    channel_risk = {RiskLevel::Safe, t_value, account.initial_margin, account.maintenance_margin, account.margin_call,
                    std::nullopt, std::nullopt, account.max_purchase, account.channel_currency};
    // Without a pair for the channel currency the converted margins are all 0, and the level below
    // is then judged against zero margins.
    const RatePair pair = pair_or(base_rates, account.channel_currency, kZeroPair);
    base_risk = {RiskLevel::Safe, t_value, calc.by_sign(pair, account.initial_margin),
                 calc.by_sign(pair, account.maintenance_margin), calc.by_sign(pair, account.margin_call),
                 std::nullopt, std::nullopt, calc.by_sign(pair, account.max_purchase), base};
    const Decimal& im = base_risk.im;
    const Decimal& mm = base_risk.mm;
    RiskLevel level;
    // The order matters, as the first match wins. Take p_value 200, im 100 and mm 80: a t_value of
    // 160 is MiddleLow (at least 1.5 × im), 130 is Middle (at least 1.2 × im), 110 is MiddleHigh,
    // 90 is Warning and 70 is Danger. A t_value of 200 or more would be Safe, since the position
    // is then not above the total.
    if (account.f_indicator) level = RiskLevel::Danger;
    else if (!t_value.is_negative() && p_value <= t_value) level = RiskLevel::Safe;
    else if (t_value > im && t_value >= calc.mul(im, Decimal::from_scaled(15, 1))) level = RiskLevel::MiddleLow;
    else if (t_value > im && t_value >= calc.mul(im, Decimal::from_scaled(12, 1))) level = RiskLevel::Middle;
    else if (t_value > im) level = RiskLevel::MiddleHigh;
    else if (t_value > mm) level = RiskLevel::Warning;
    else level = RiskLevel::Danger;
    base_risk.status = level;
  }

  PortfolioView view;
  view.props = {in.props->account_channel, in.props->aaid, std::string(markets::currency_name(base))};

  LeverageView& lev = view.leverage;
  {
    // A currency without a pair passes through unchanged, so figures already converted into the
    // base currency are not zeroed when the table lacks an entry for it.
    const RatePair pair = pair_or(base_rates, base_risk.main_currency, kOnePair);
    const Decimal ta = calc.by_sign(pair, base_risk.total_asset);
    const Decimal fm = calc.by_sign(pair, base_risk.fm);
    lev.total_equity_balance = truncate_2(ta);
    lev.init_margin = truncate_2(calc.by_sign(pair, base_risk.im));
    lev.maintenance_margin = truncate_2(calc.by_sign(pair, base_risk.mm));
    if (base_risk.warning_val) lev.force_margin = truncate_2(calc.by_sign(pair, *base_risk.warning_val));
    lev.margin_call = truncate_2(fm);
    // Adds the uncut amounts and cuts once, so it can differ by a cent from the sum of the two
    // shown values.
    lev.dismiss = truncate_2(calc.add(fm, ta));
    lev.risk_level = base_risk.status;
    // Position over total assets: 150 against 100 gives 1.50. A zero total gives 0 without
    // dividing, so it does not set the overflow mark.
    lev.lever = ta.is_zero() ? Decimal() : truncate_2(calc.keep(p_value.checked_div(ta)));
    // The negative case has to come first. A zero total with a positive position counts as used,
    // so unused_and_no_value remains for a zero total with no position above it.
    if (ta.is_negative()) lev.status = LeverageStatus::used_and_no_value;
    else if (p_value > ta) lev.status = LeverageStatus::used_and_has_value;
    else if (ta.is_zero()) lev.status = LeverageStatus::unused_and_no_value;
    else lev.status = LeverageStatus::unused_and_has_value;
    if (base_risk.available_buy_limit) lev.available_buy_limit = truncate_2(*base_risk.available_buy_limit);
    lev.max_buy_limit = truncate_2(base_risk.max_buy_limit);
  }
  {
    Decimal cl, uc;
    if (in.finance) {
      const auto& f = *in.finance;
      // The limit converts by sign, while each used amount below converts at the offer and is cut
      // before it is added, so the used sum is built from two-place amounts.
      cl = calc.by_sign(pair_or(base_rates, f.main_currency, kZeroPair), f.total_finance_amount);
      for (const auto& e : f.used_finance_list)
        uc = calc.add(uc, truncate_2(calc.mul(e.used_finance, pair_or(base_rates, e.currency, kZeroPair).offer)));
      lev.used_finance_list = f.used_finance_list;
      lev.allow_adjust = f.allow_adjust;
      lev.is_wait_review = f.is_wait_review;
      // Rounds up to a whole thousand: 12300 / 1000 is 12.3, which becomes 13 and then 13000. The
      // result stays in the finance record's main currency.
      lev.min_finance_amount =
          calc.mul(calc.keep(f.used_finance_amount.checked_div(Decimal(1000))).ceil(0), Decimal(1000));
      // Rounds down to a whole thousand, so 57900 gives 57000 and the maximum does not exceed the
      // credit amount.
      lev.max_finance_amount = calc.mul(
          calc.keep(f.max_credit_amount.checked_div(Decimal(1000))).round_dp(0, engine::util::Rounding::floor),
          Decimal(1000));
      lev.main_currency = std::string(markets::currency_name(f.main_currency));
      lev.max_credit_amount = f.max_credit_amount;
    } else {
      // Without a finance record the limit comes from the overview and the used amount stays 0.
      cl = calc.by_sign(pair_or(base_rates, account.channel_currency, kZeroPair), account.credit_limit);
    }
    lev.credit_limit = truncate_2(cl);
    lev.used_credit_limit = truncate_2(uc);
    lev.remain_credit_limit = truncate_2(calc.sub(cl, uc));
    // A zero limit counts as fully used and shows 100.00%. Otherwise the ratio is rounded to two
    // places before it becomes text, so 1 / 3 gives 0.33 and then 33.00%.
    lev.used_credit_limit_ratio =
        cl.is_zero() ? Decimal(1) : calc.keep(uc.checked_div(cl)).round_half_even(2);
    lev.used_credit_limit_percent = ratio_percent_text(lev.used_credit_limit_ratio);
    lev.update_at = account.credit_limit_update_time;
    if (in.trade_credit) {
      lev.trade_credit = truncate_2(
          calc.by_sign(pair_or(base_rates, account.channel_currency, kZeroPair), in.trade_credit->trade_credit));
      lev.trade_credit_expired_at = std::to_string(in.trade_credit->expired_at);
    } else {
      // Zero with two places, so that it has the same scale as a value cut by truncate_2.
      lev.trade_credit = Decimal::from_scaled(0, 2);
      lev.trade_credit_expired_at = "0";
    }
  }

  // Merged holdings totals and the whole of the holding ratios.
  const Amounts sow_mv = calc.merge({&stock_t.mv, &option_t.mv, &warrant_t.mv});
  const Amounts all_mv = calc.merge({&sow_mv, &fund_t.mv, &bond_t.mv, &other_t.mv, &crypto_t.mv});
  const Amounts all_mv_cash = calc.merge({&all_mv, &cash});
  // Holdings of every kind plus cash, uncut and in base currency; the hold_ratio of rows and funds
  // divides by it.
  const Decimal total_assets = calc.total(all_mv_cash, base_rates);

  // Rows by region, and the region set.
  std::map<std::string, MarketRegion> regions;
  auto region_key = [](const MarketRegion& r) { return std::string(markets::market_region_name(r)); };
  auto wrap = [](rows::HoldingRow&& r) {
    StockHoldRow out;
    out.row = std::move(r);
    return out;
  };
  for (auto& r : stock_rows) {
    // The region is taken before the row is moved away. After this loop the rows are emptied, so
    // anything that sums stock_rows must run earlier.
    const MarketRegion region = r.counter_id.region();
    regions.emplace(region_key(region), region);
    view.stock_hold[region_key(region)].push_back(wrap(std::move(r)));
  }
  for (auto& r : option_rows) view.stock_hold["US"].push_back(wrap(std::move(r)));
  // Moving the rows out leaves the vector's size alone, so empty() still tells whether there were
  // options.
  if (!option_rows.empty()) regions.emplace("US", MarketRegion(RegionCode::US));
  for (auto& r : crypto_rows) view.stock_hold["VAHK"].push_back(wrap(std::move(r)));
  if (!crypto_rows.empty()) regions.emplace("VAHK", MarketRegion(RegionCode::VAHK));
  // A VA account gets VAHK even without holdings; other accounts get the four main regions.
  // emplace leaves regions already found through holdings as they are.
  if (in.setting.is_va) {
    regions.emplace("VAHK", MarketRegion(RegionCode::VAHK));
  } else {
    for (auto code : {RegionCode::HK, RegionCode::US, RegionCode::CN, RegionCode::SG})
      regions.emplace(region_key(MarketRegion(code)), MarketRegion(code));
  }

  const api::CashBalanceMap* cash_map = in.cash_info ? &in.cash_info->cash_balance : nullptr;
  // Gives null both when the cash record is absent and when it lacks the currency, so callers test
  // a single pointer.
  auto cash_entry = [&](const Currency& c) -> const api::FullCashBalance* {
    if (!cash_map) return nullptr;
    auto it = cash_map->find(c);
    return it == cash_map->end() ? nullptr : &it->second;
  };

  for (const auto& [key, region] : regions) {
    MarketPortfolioView m;
    const api::CashBalance* cb = nullptr;
    const Currency wanted = cash_currency_of(region);
    // The first balance in account order that matches wins, either by the region's cash currency
    // or by the region its currency belongs to.
    for (const auto& c : account.cash_balance)
      if (c.currency == wanted || markets::currency_region(c.currency) == region) {
        cb = &c;
        break;
      }
    if (cb) {
      const auto* ce = cash_entry(cb->currency);
      m.currency = cb->currency;
      m.balance = truncate_2(cb->balance);
      m.frozen_buy_cash = truncate_2(cb->frozen_buy_cash);
      m.external_amount = cb->external_amount;
      // Adds the three parts uncut and cuts once; external_amount counts here but not in the debt
      // below.
      m.total_cash = truncate_2(calc.add(calc.add(cb->balance, cb->frozen_buy_cash), cb->external_amount));
      const Decimal bf = calc.add(cb->balance, cb->frozen_buy_cash);
      m.debt_cash = truncate_2(bf.is_negative() ? bf : Decimal());
      if (ce) {
        m.withdraw_cash = truncate_2(ce->withdraw_cash);
        if (ce->withdraw_cash_ex_mmf) m.withdraw_cash_ex_mmf = truncate_2(*ce->withdraw_cash_ex_mmf);
        m.outstanding_cash = ce->outstanding;
      } else {
        m.outstanding_cash = "0.00";
      }
    } else {
      // With no cash balance the currency comes from the list or the fixed table, and the cash
      // members not set here keep their defaults.
      m.currency = region_currency(*rates, region);
      m.withdraw_cash = Decimal();
      m.withdraw_cash_ex_mmf = Decimal();
      m.outstanding_cash = "0.00";
    }
    // Region totals are in the region's own currency, not the base one, so they need a table of
    // their own; the pointer must stay in scope while region_rates is used.
    const auto region_rates_ptr = engine::components::exchange_rates::exchange_rate_lookup(*rates, m.currency);
    const RateTable& region_rates = *region_rates_ptr;
    Totals t;
    // find is used because operator[] would add an empty list to the view for a region without
    // holdings.
    if (auto it = view.stock_hold.find(key); it != view.stock_hold.end())
      for (const auto& r : it->second) add_row(calc, t, r.row);
    m.all_market_value = calc.cut_total(t.mv, region_rates);
    m.all_hold_pl = calc.cut_total(t.pl, region_rates);
    m.all_today_pl = calc.cut_total(t.today, region_rates);
    // Both sides are cut before dividing, so the percentage follows from the two-place amounts.
    m.all_hold_pl_percent = percent_text(m.all_hold_pl, calc.cut_total(t.cost, region_rates));
    m.all_today_pl_percent = percent_text(m.all_today_pl, calc.cut_total(t.invest, region_rates));
    m.net_asset = calc.add(m.all_market_value, m.total_cash);
    // channel_risk is used because its figures are still in its main currency and need just one
    // conversion. Without a pair they show as 0.
    const RatePair pair = pair_or(region_rates, channel_risk.main_currency, kZeroPair);
    m.init_margin = truncate_2(calc.by_sign(pair, channel_risk.im));
    m.maintenance_margin = truncate_2(calc.by_sign(pair, channel_risk.mm));
    m.margin_call = truncate_2(calc.by_sign(pair, channel_risk.fm));
    m.max_buy_limit = truncate_2(calc.by_sign(pair, channel_risk.max_buy_limit));
    if (channel_risk.available_buy_limit)
      m.available_buy_limit = truncate_2(calc.by_sign(pair, *channel_risk.available_buy_limit));
    view.market_portfolio.emplace(key, std::move(m));
  }

  // The members each row gets from the totals.
  for (auto& [key, list] : view.stock_hold) {
    const auto market = view.market_portfolio.find(key);
    for (auto& r : list) {
      const RatePair pair = pair_or(base_rates, r.row.currency, kZeroPair);
      r.market_value_exchanged = calc.by_sign(pair, shown_value(r.row.market_value));
      r.finally_unrealized_pl_exchanged = calc.by_sign(pair, shown_value(r.row.finally_unrealized_pl));
      r.today_pl_exchanged = calc.by_sign(pair, shown_value(r.row.today_pl));
      // The exchanged value stays uncut and goes in as it is: 50 of total assets of 200 gives
      // 25.00%. Total assets of zero or less give "--".
      r.hold_ratio = percent_text(r.market_value_exchanged, total_assets);
      r.market_ratio = market == view.market_portfolio.end()
                           ? std::string("--")
                           : percent_text(shown_value(r.row.market_value), market->second.all_market_value);
      // Rows note their own overflow while being built; folding it in here lets the one warning at
      // the end cover them.
      if (r.row.overflowed) calc.overflowed = true;
    }
  }

  // These rows take the same whole as the stock rows, so hold_ratio is comparable across all
  // kinds. Without the record the three lists stay empty.
  if (in.generals) {
    view.fund_hold = build_fund_rows(in.generals->fund_list.list, base_rates, total_assets);
    view.bond_hold = build_fund_rows(in.generals->bond_list.list, base_rates, total_assets);
    view.other_hold = build_fund_rows(in.generals->other_list.list, base_rates, total_assets);
  }

  // Cash per currency.
  for (const auto& cb : account.cash_balance) {
    CashBalanceView c;
    const auto* ce = cash_entry(cb.currency);
    // The full cash record, when there is one for the currency, replaces the overview's figures as
    // a whole, so amounts from the two sources are not mixed.
    const api::CashBalance& src = ce ? ce->cash : cb;
    c.currency = cb.currency;
    c.balance = truncate_2(src.balance);
    c.external_amount = truncate_2(src.external_amount);
    c.frozen_buy_cash = truncate_2(src.frozen_buy_cash);
    c.total_amount = truncate_2(src.total_amount);
    const Decimal bf = calc.add(src.balance, src.frozen_buy_cash);
    // Financing is the uncovered debt as a positive number: a balance of -500 with 200 frozen
    // gives 300, and interest of 5 makes the repayment 305.
    const Decimal financing = bf.is_negative() ? bf.abs() : Decimal();
    c.financing_amount = truncate_2(financing);
    if (ce) {
      c.outstanding = ce->outstanding;
      c.withdraw_cash = truncate_2(ce->withdraw_cash);
      if (ce->withdraw_cash_ex_mmf) c.withdraw_cash_ex_mmf = truncate_2(*ce->withdraw_cash_ex_mmf);
      c.interest_amount = truncate_2(ce->interest_amount);
      c.repayment_amount = truncate_2(calc.add(financing, ce->interest_amount));
      c.loan_limit = ce->loan_limit;
      c.settled_cash = ce->settled_cash;
    }
    const api::Outstanding* out = nullptr;
    if (in.outstanding)
      if (auto it = in.outstanding->find(std::string(markets::currency_name(cb.currency)));
          it != in.outstanding->end())
        out = &it->second;
    // A missing record and an empty text both show as "0.00".
    auto text = [](const std::string* s) { return (!s || s->empty()) ? std::string("0.00") : *s; };
    c.t_0 = text(out ? &out->trade_0 : nullptr);
    c.t_1 = text(out ? &out->trade_1 : nullptr);
    c.t_2 = text(out ? &out->trade_2 : nullptr);
    c.t_n = text(out ? &out->trade_n : nullptr);
    c.debit_interest = out ? truncate_2(out->debit_interest) : Decimal();
    view.cash_balance.push_back(std::move(c));
  }

  // Overview.
  OverviewView& o = view.overview;
  const Amounts sowc_cost = calc.merge({&stock_t.cost, &option_t.cost, &warrant_t.cost, &crypto_t.cost});
  const Amounts sowc_invest = calc.merge({&stock_t.invest, &option_t.invest, &warrant_t.invest, &crypto_t.invest});
  const Amounts sow_pl = calc.merge({&stock_t.pl, &option_t.pl, &warrant_t.pl});
  const Amounts sow_today = calc.merge({&stock_t.today, &option_t.today, &warrant_t.today});
  const Amounts all_pl = calc.merge({&sow_pl, &fund_t.pl, &bond_t.pl, &other_t.pl, &crypto_t.pl});
  const Amounts all_today = calc.merge({&sow_today, &fund_t.today, &bond_t.today, &other_t.today, &crypto_t.today});
  o.total_market_value = calc.cut_total(all_mv, base_rates);
  o.total_cash = calc.cut_total(cash, base_rates);
  // Adds the two cut figures, so the shown fortune equals shown market value plus shown cash.
  o.total_fortune = calc.add(o.total_market_value, o.total_cash);
  o.total_debt = calc.cut_total(debt, base_rates);
  if (cash_map) {
    Amounts withdraw;
    // Keyed by the currency inside the entry, so entries naming the same currency add up.
    for (const auto& [cur, e] : *cash_map) calc.put(withdraw, e.cash.currency, e.withdraw_cash);
    o.total_withdraw_cash = calc.cut_total(withdraw, base_rates);
  }
  o.total_stock_option_warrant_market_value = calc.cut_total(sow_mv, base_rates);
  // Each holding kind's market value, profit and day profit, in base currency.
  using V = OverviewView;
  // Ties the totals of one kind to the three overview members they fill. It holds a reference, so
  // the totals must outlive the table.
  struct KindTotals {
    const Totals& totals;
    Decimal V::*market_value;
    Decimal V::*pl;
    Decimal V::*today_pl;
  };
  // A new holding kind needs a row here and also a place in all_mv, all_pl and all_today;
  // otherwise it would be missing from the overall totals.
  const KindTotals kinds[] = {
      {stock_t, &V::total_stock_market_value, &V::total_stock_pl, &V::total_stock_today_pl},
      {option_t, &V::total_option_market_value, &V::total_option_pl, &V::total_option_today_pl},
      {warrant_t, &V::total_warrant_market_value, &V::total_warrant_pl, &V::total_warrant_today_pl},
      {fund_t, &V::total_fund_market_value, &V::total_fund_pl, &V::total_fund_today_pl},
      {bond_t, &V::total_bond_market_value, &V::total_bond_pl, &V::total_bond_today_pl},
      {other_t, &V::total_other_market_value, &V::total_other_pl, &V::total_other_today_pl},
      {crypto_t, &V::total_va_market_value, &V::total_va_pl, &V::total_va_today_pl},
  };
  for (const auto& k : kinds) {
    // Each kind is cut on its own, so the kinds can add up to slightly less than the total: two of
    // 1.005 show 1.00 each, against a total of 2.01.
    o.*k.market_value = calc.cut_total(k.totals.mv, base_rates);
    o.*k.pl = calc.cut_total(k.totals.pl, base_rates);
    o.*k.today_pl = calc.cut_total(k.totals.today, base_rates);
  }
  o.total_margin_value = calc.cut_total(stock_margin, base_rates);
  {
    Amounts debit;
    // Only keys shorter than four characters are read as currencies; longer ones are left out of
    // the interest sum.
    if (in.outstanding)
      for (const auto& [key, e] : *in.outstanding)
        if (key.size() < 4) calc.put(debit, markets::parse_currency(key), e.debit_interest);
    o.total_debit_interest = calc.cut_total(debit, base_rates);
  }
  o.total_hold_pl = calc.cut_total(all_pl, base_rates);
  o.total_stock_option_warrant_pl = calc.cut_total(sow_pl, base_rates);
  o.total_stock_option_warrant_pl_percent =
      percent_text(calc.total(sow_pl, base_rates), calc.total(sowc_cost, base_rates));
  o.total_fund_income = calc.cut_total(fund_t.income, base_rates);
  o.total_bond_income = calc.cut_total(bond_t.income, base_rates);
  o.total_other_income = calc.cut_total(other_t.income, base_rates);
  o.total_today_pl = calc.cut_total(all_today, base_rates);
  o.total_stock_option_warrant_today_pl = calc.cut_total(sow_today, base_rates);
  o.total_stock_option_warrant_today_pl_percent =
      percent_text(calc.total(sow_today, base_rates), calc.total(sowc_invest, base_rates));
  // Converted from the channel currency; without a pair it shows 0.
  o.available_cash = calc.amount(base_rates, account.channel_currency, account.available_cash);
  o.max_purchase = calc.amount(base_rates, base_risk.main_currency, base_risk.max_buy_limit);
  // Copied from the leverage view so both places show the same figures; that view must be filled
  // before this point.
  o.credit_limit = lev.credit_limit;
  o.risk_level = lev.risk_level;
  o.margin_call = lev.margin_call;
  o.lever = lev.lever;
  o.leverage_status = lev.status;
  o.t_times = account.t_times;

  // Asset distribution.
  if (in.distribution) {
    const auto& a = *in.distribution;
    // A distribution already in the base currency is passed on as it is. Otherwise both charts are
    // converted item by item in a copy, leaving the input unchanged; without a pair the view gets
    // no distribution.
    if (a.currency == base) {
      view.assets_distribution = a;
    } else if (auto it = base_rates.find(a.currency); it != base_rates.end()) {
      auto copy = a;
      copy.currency = base;
      for (auto* chart : {&copy.currency_chart, &copy.pie_chart})
        for (auto& item : *chart) item.amount = calc.by_sign(it->second, item.amount);
      view.assets_distribution = std::move(copy);
    }
  }

  // Tested after all sums are done, so one line covers the whole render; the view is still
  // returned, with 0 in place of each failed result.
  if (calc.overflowed)
    ENGINE_LOG(engine::log::Level::warn, kTarget, "portfolio amount out of range for {}; shown as 0",
               in.props->aaid);
  return view;
}

}  // namespace engine_signal::portfolio
