/*
 * Checks `render_portfolio` against hand-computed numbers. An `Account` fixture builds a small
 * portfolio in HKD and USD, `inputs()` points a `RenderInputs` at it, and the tests compare the
 * resulting view field by field or as JSON text. Tests change the fixture or the inputs before
 * rendering, because a render reads them through pointers. Most expectations compare decimal text,
 * so they fix the number of decimals as well as the value.
 */
#include "engine-signal/portfolio/render.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/components/markets/market.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/util/json/parse.h"

namespace engine_signal::portfolio {
namespace {

namespace stock = engine::components::stock;
namespace markets = engine::components::markets;
using engine::components::exchange_rates::ExchangeRate;
using engine::components::exchange_rates::ExchangeRates;

Decimal d(const char* text) { return Decimal::from_literal(text); }
// The text must parse, since the result is dereferenced at once.
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }
const Currency hkd(Currency::Code::HKD);
const Currency usd(Currency::Code::USD);

// The two sides of the rate differ so that a total shows which one was used: 100 USD becomes 780
// at 7.8, while -50 USD becomes -395 at 7.9. No expected value uses 7.85. The table's channel "zq"
// is what gives CN the currency CNH in the region test.
std::shared_ptr<const ExchangeRates> hkd_usd_rates() {
  return std::make_shared<const ExchangeRates>(std::vector<ExchangeRate>{{7.85, hkd, 7.8, 7.9, usd}},
                                               std::unordered_map<markets::MarketRegion, Currency>{}, "zq");
}

api::StockHold stock_hold(const char* id, Currency cur, const char* qty, const char* last, const char* prev,
                          const char* cost) {
  // The prices sit in the holding itself, so a test needs no live quote to get a market value or a
  // profit.
  api::StockHold h;
  h.counter_id = counter(id);
  h.name = id;
  h.currency = cur;
  h.quantity = d(qty);
  h.last_done = d(last);
  h.prev_close = d(prev);
  h.diluted_avg_cost = d(cost);
  h.trade_status = stock::TradeStatus::trading;
  return h;
}

// A small account: stocks in HK and US, a warrant, an option, crypto, a fund, cash in HKD and USD.
struct Account {
  app::Props props{"zq", "A1", false};
  api::AccountOverview overview;
  api::UTGenerals generals;
  api::CashInfo cash_info;
  stock::StockStore store;

  Account() {
    auto& a = overview.account;
    a.channel_currency = hkd;
    a.initial_margin = d("1000");
    a.t_times = 2;
    // HKD is in credit and the USD balance is negative, so both rate sides come into play. The USD
    // balance here is -50 but -40 in the cash information below; the difference shows which source
    // a view field was taken from.
    a.cash_balance = {{hkd, d("1000"), d("900"), d("0"), d("100")}, {usd, d("100"), d("-50"), d("150"), d("0")}};
    overview.stockhold.holdings = {stock_hold("ST/HK/700", hkd, "100", "300", "290", "250"),
                                   stock_hold("ST/US/AAPL", usd, "10", "10", "9", "8"),
                                   stock_hold("WT/HK/12345", hkd, "1000", "0.1", "0.1", "0.2")};
    // Index 2 is the warrant in the list above; keep its place if holdings are added in the
    // constructor.
    overview.stockhold.holdings[2].underlying_counter_id = "ST/HK/700";
    overview.stockhold.holdings[2].expiry_date = "20261231";
    api::UsOption o;
    o.counter_id = counter("OP/US/AAPL261218C10000");
    o.currency = usd;
    o.quantity = d("1");
    // The multiplier enters both value and profit: 1 * 100 * 2 = 200 USD of market value, and 100
    // * (2 - 1.5) = 50 USD of holding profit.
    o.contract_multiplier = d("100");
    o.last_done = d("2");
    o.prev_close = d("1");
    o.diluted_avg_cost = d("1.5");
    o.trade_status = stock::TradeStatus::trading;
    overview.us_option.holdings = {o};
    api::CryptoHold c;
    c.counter_id = counter("VA/VAHK/BTCUSD");
    c.currency = usd;
    c.quantity = d("1");
    // Below both the previous close and the cost, so crypto supplies the negative profits: -10 USD
    // for the day and -20 USD for the holding, which convert at 7.9 when they stand alone.
    c.last_done = d("100");
    c.prev_close = d("110");
    c.diluted_avg_cost = d("120");
    c.trade_status = stock::TradeStatus::trading;
    overview.crypto_hold.holdings = {c};
    api::UTHold f;
    f.counter_id = "FD/HK/F1";
    f.currency = hkd;
    f.amount = d("500");
    f.holding_profit = d("50");
    // This 5 counts in the day's total profit, while the 5.555 below feeds the fund income, which
    // shows 5.55 because the third decimal is cut, not rounded.
    f.recent_profit = d("5");
    f.sum_recent_profit = d("5.555");
    f.holding_units = d("10");
    f.freeze_units = d("2");
    generals.fund_list.list = {f};
    api::FullCashBalance ce;
    ce.cash = {usd, d("100"), d("-40"), d("140"), d("0")};
    ce.withdraw_cash = d("60.555");
    ce.interest_amount = d("1.239");
    ce.outstanding = "12";
    ce.loan_limit = "1000";
    // Only USD gets an entry, so the HKD cash row has no withdrawable amount.
    cash_info.cash_balance.emplace(usd, ce);
  }

  // The result points into this `Account`, which must outlive it and must not be moved while it is
  // in use. Only the rate table is shared by ownership.
  RenderInputs inputs() {
    RenderInputs in;
    in.props = &props;
    in.setting.currency = hkd;
    in.overview = &overview;
    in.generals = &generals;
    in.cash_info = &cash_info;
    in.rates = hkd_usd_rates();
    // A store of its own, with no quotes put in, keeps the process-wide one out of the render.
    in.store = &store;
    return in;
  }
};

TEST(PortfolioRender, SmallAccountTotals) {
  Account acc;
  const auto view = render_portfolio(acc.inputs());
  const auto& o = view.overview;
  const struct {
    const char* name;
    Decimal value;
    // Profits show the effect of merging first. HKD gives 5000 - 100 + 50 = 4950 and USD gives 20
    // + 50 - 20 = 50, so the total is 4950 + 50 * 7.8 = 5340. Converting the crypto loss
    // separately would give 5446 - 158 + 50 = 5338. The equity balance of 33050 leaves out the
    // fund and crypto: 31100 HKD plus 250 USD * 7.8.
    const char* expected;
  } totals[] = {
      {"total_market_value", o.total_market_value, "33720.00"},
      {"total_stock_option_warrant_market_value", o.total_stock_option_warrant_market_value, "32440.00"},
      {"total_stock_market_value", o.total_stock_market_value, "30780.00"},
      {"total_option_market_value", o.total_option_market_value, "1560.00"},
      {"total_warrant_market_value", o.total_warrant_market_value, "100.00"},
      {"total_va_market_value", o.total_va_market_value, "780.00"},
      {"total_fund_market_value", o.total_fund_market_value, "500.00"},
      {"total_cash", o.total_cash, "1780.00"},
      {"total_fortune", o.total_fortune, "35500.00"},
      {"total_debt", o.total_debt, "-395.00"},  // the offer rate for a debt
      {"total_hold_pl", o.total_hold_pl, "5340.00"}, // merged by currency, then converted,
      {"total_stock_option_warrant_pl", o.total_stock_option_warrant_pl, "5446.00"},
      {"total_va_pl", o.total_va_pl, "-158.00"},
      {"total_today_pl", o.total_today_pl, "1785.00"},
      {"total_stock_option_warrant_today_pl", o.total_stock_option_warrant_today_pl, "1858.00"},
      {"total_fund_income", o.total_fund_income, "5.55"},
      {"total_withdraw_cash", *o.total_withdraw_cash, "472.32"},
      {"total_equity_balance", view.leverage.total_equity_balance, "33050.00"},
      {"lever", view.leverage.lever, "0.98"},
  };
  for (const auto& t : totals) EXPECT_EQ(t.value.to_string(), t.expected) << t.name;
  // Crypto cost enters the whole, not its loss the part: 5446 / 27930.
  EXPECT_EQ(o.total_stock_option_warrant_pl_percent, "19.49%");
  EXPECT_EQ(o.total_stock_option_warrant_today_pl_percent, "--");  // no day investment
  EXPECT_EQ(o.t_times, 2);
  EXPECT_EQ(view.leverage.risk_level, RiskLevel::Safe);
  EXPECT_EQ(view.leverage.status, LeverageStatus::unused_and_has_value);
  // No account finance is set in these inputs, and the used share then comes out as 1, shown as
  // 100%.
  EXPECT_EQ(view.leverage.used_credit_limit_ratio.to_string(), "1");
  EXPECT_EQ(view.leverage.used_credit_limit_percent, "100.00%");
  EXPECT_EQ(view.props.currency, "HKD");
}

TEST(PortfolioRender, RowsRegionsAndCash) {
  Account acc;
  const auto view = render_portfolio(acc.inputs());
  // Keys are the regions that have holdings: HK, US and VAHK. CN and SG appear only in
  // `market_portfolio`.
  ASSERT_EQ(view.stock_hold.size(), 3u);
  const auto& hk = view.stock_hold.at("HK");
  ASSERT_EQ(hk.size(), 2u);
  // The first ratio is over the whole fortune in the base currency, the second over the region's
  // own market value. Both are cut to two decimals: 84.507 becomes 84.50.
  EXPECT_EQ(hk[0].hold_ratio, "84.50%");    // 30000 / 35500
  EXPECT_EQ(hk[0].market_ratio, "99.66%");  // 30000 / 30100
  EXPECT_EQ(hk[0].market_value_exchanged.to_string(), "30000");
  EXPECT_EQ(hk[1].row.extra.size(), 4u);  // the warrant's entries
  const auto& us = view.stock_hold.at("US");
  ASSERT_EQ(us.size(), 2u);  // the stock, then the option
  EXPECT_EQ(us[1].row.counter_id.text(), "OP/US/AAPL261218C10000");
  EXPECT_EQ(us[0].market_ratio, "33.33%");
  EXPECT_EQ(us[0].market_value_exchanged.to_string(), "780.0");
  EXPECT_EQ(view.stock_hold.at("VAHK")[0].today_pl_exchanged.to_string(), "-79.000");

  std::vector<std::string> regions;
  for (const auto& [k, v] : view.market_portfolio) regions.push_back(k);
  EXPECT_EQ(regions, (std::vector<std::string>{"CN", "HK", "SG", "US", "VAHK"}));
  const auto& us_view = view.market_portfolio.at("US");
  EXPECT_EQ(us_view.currency, usd);
  EXPECT_EQ(us_view.all_market_value.to_string(), "300.00");
  EXPECT_EQ(us_view.total_cash.to_string(), "100.00");
  // Comes from the account overview's balance of -50, unlike the cash row below, which shows -40.
  EXPECT_EQ(us_view.debt_cash.to_string(), "-50.00");
  // Market value plus total cash in the region's own currency: 300 + 100.
  EXPECT_EQ(us_view.net_asset.to_string(), "400.00");
  EXPECT_EQ(us_view.withdraw_cash->to_string(), "60.55");
  EXPECT_FALSE(us_view.withdraw_cash_ex_mmf);
  EXPECT_EQ(us_view.outstanding_cash, "12");
  const auto& cn = view.market_portfolio.at("CN");
  EXPECT_EQ(cn.currency, Currency(Currency::Code::CNH));  // channel "zq"
  EXPECT_EQ(cn.outstanding_cash, "0.00");
  EXPECT_EQ(cn.withdraw_cash->to_string(), "0");
  EXPECT_EQ(view.market_portfolio.at("SG").currency, Currency(Currency::Code::SGD));

  ASSERT_EQ(view.cash_balance.size(), 2u);
  const auto& usd_cash = view.cash_balance[1];
  EXPECT_EQ(usd_cash.balance.to_string(), "-40.00");  // from the cash information's own balance
  EXPECT_EQ(usd_cash.financing_amount.to_string(), "40.00");
  // The financed 40 plus the interest of 1.239 makes 41.239, cut to 41.23.
  EXPECT_EQ(usd_cash.repayment_amount->to_string(), "41.23");
  EXPECT_EQ(usd_cash.t_0, "0.00");
  EXPECT_FALSE(view.cash_balance[0].withdraw_cash);

  ASSERT_EQ(view.fund_hold.size(), 1u);
  EXPECT_EQ(view.fund_hold[0].hold_ratio, "1.40%");
  // Held units less frozen ones: 10 - 2.
  EXPECT_EQ(view.fund_hold[0].available_quantity.to_string(), "8");
  EXPECT_EQ(view.fund_hold[0].income.to_string(), "5.55");

  std::string text;
  write_portfolio_view_json(view, text);
  EXPECT_TRUE(engine::util::json::parse(text).has_value());
}

TEST(PortfolioRender, RiskLevelsCreditAndDistribution) {
  // T = balance, P = a stock's equity above T; IM, MM from the summary.
  const struct {
    const char* t;
    const char* im;
    const char* mm;
    bool flag;
    RiskLevel level;
  } levels[] = {
      {"150", "100", "0", false, RiskLevel::MiddleLow}, {"130", "100", "0", false, RiskLevel::Middle},
      {"110", "100", "0", false, RiskLevel::MiddleHigh}, {"100", "100", "80", false, RiskLevel::Warning},
      {"80", "100", "80", false, RiskLevel::Danger},     {"150", "100", "0", true, RiskLevel::Danger},
  };
  // The cases pin the edges: T equal to IM is already Warning, T equal to MM is Danger, and the
  // flag forces Danger even at T = 150, which is MiddleLow without it.
  for (const auto& c : levels) {
    Account acc;
    acc.overview.stockhold.holdings = {stock_hold("ST/HK/1", hkd, "1", "1000", "1000", "1")};
    acc.overview.us_option.holdings.clear();
    acc.overview.crypto_hold.holdings.clear();
    // balance + frozen = T - 1000, so that T = 1000 + that.
    const Decimal rest = d(c.t) - d("1000");
    // For T = 150 the balance is -850, and 1000 - 850 = 150. The fixture's fund stays in place
    // because it does not count towards T.
    acc.overview.account.cash_balance = {{hkd, rest, rest, d("0"), d("0")}};
    acc.overview.account.initial_margin = d(c.im);
    acc.overview.account.maintenance_margin = d(c.mm);
    acc.overview.account.f_indicator = c.flag;
    EXPECT_EQ(render_portfolio(acc.inputs()).leverage.risk_level, c.level) << c.t << " " << c.im;
  }

  Account acc;
  api::AccountFinance finance;
  finance.main_currency = hkd;
  finance.total_finance_amount = d("10000");
  // The used share is 2345.67 / 10000, cut to 0.23. The percentage is made from the cut ratio,
  // hence 23.00% and not 23.45%, while the remaining limit keeps the full amount: 10000 - 2345.67
  // = 7654.33.
  finance.used_finance_list = {{hkd, d("2345.67")}};
  finance.used_finance_amount = d("1000.01");
  finance.max_credit_amount = d("1999.99");
  api::AssetsDistribution dist{usd, {{d("10"), "c", "n", "p"}, {d("-1"), "c", "n", "p"}}, 7, {}};
  auto in = acc.inputs();
  in.finance = &finance;
  in.distribution = &dist;
  auto view = render_portfolio(in);
  EXPECT_EQ(view.leverage.used_credit_limit_ratio.to_string(), "0.23");
  EXPECT_EQ(view.leverage.used_credit_limit_percent, "23.00%");
  EXPECT_EQ(view.leverage.min_finance_amount.to_string(), "2000");
  EXPECT_EQ(view.leverage.max_finance_amount.to_string(), "1000");
  EXPECT_EQ(view.leverage.remain_credit_limit.to_string(), "7654.33");
  ASSERT_TRUE(view.assets_distribution);
  EXPECT_EQ(view.assets_distribution->currency, hkd);
  // The chart is converted from USD to the base currency by sign: 10 * 7.8 = 78 and -1 * 7.9 =
  // -7.9.
  EXPECT_EQ(view.assets_distribution->currency_chart[0].amount.to_string(), "78.0");
  EXPECT_EQ(view.assets_distribution->currency_chart[1].amount.to_string(), "-7.9");
  // `in` still points at `dist`, so the next render sees the change. Without a rate the whole
  // distribution is dropped rather than shown unconverted.
  dist.currency = Currency(Currency::Code::JPY);  // no rate
  EXPECT_FALSE(render_portfolio(in).assets_distribution);
}

TEST(PortfolioRender, OutOfRangeAmountsWarnOnce) {
  // Must exist before the render so that it catches the warning.
  engine::log::LogCapture logs;
  Account acc;
  // Each amount can be held as it stands, but converting and adding them leaves the decimal range
  // in several places, and still only one warning may be logged.
  acc.overview.account.cash_balance = {{hkd, d("70000000000000000000000000000"), d("0"), d("0"), d("0")},
                                       {usd, d("70000000000000000000000000000"), d("0"), d("0"), d("0")}};
  acc.overview.stockhold.holdings.push_back(
      stock_hold("ST/HK/5", hkd, "7000000000000000000000000000", "11", "1", "1"));
  const auto view = render_portfolio(acc.inputs());
  std::string text;
  write_portfolio_view_json(view, text);
  EXPECT_TRUE(engine::util::json::parse(text).has_value());
  int warnings = 0;
  for (const auto& e : logs.events())
    if (e.level == engine::log::Level::warn && e.target == "engine_signal::portfolio") ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST(PortfolioRender, EmptyChannelTableKeepsOnlyTheBaseCurrency) {
  Account acc;
  auto in = acc.inputs();
  // The account's props still say "zq", so the CNY expected below shows that CN follows the
  // channel of the table, not that of the props.
  in.rates = std::make_shared<const ExchangeRates>(std::vector<ExchangeRate>{});
  const auto view = render_portfolio(in);
  EXPECT_EQ(view.overview.total_cash.to_string(), "1000.00");  // the USD cash is left out
  // A holding without a rate keeps its row, with a converted value of 0.
  EXPECT_EQ(view.stock_hold.at("US")[0].market_value_exchanged.to_string(), "0");
  EXPECT_EQ(view.stock_hold.at("US")[0].hold_ratio, "0.00%");
  EXPECT_EQ(view.market_portfolio.at("CN").currency, Currency(Currency::Code::CNY));  // empty channel
}

std::string read_testdata(const char* name) {
  std::string path = std::string("testdata/") + name;
  // With the variable set, the path is built from the source root; otherwise it is relative to the
  // working directory. A file that cannot be opened yields an empty string, and the comparison
  // then fails.
  if (const char* root = std::getenv("MC_SOURCE_DIR")) path = std::string(root) + "/engine-signal/portfolio/" + path;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // Trailing line ends are dropped because the golden file is written with a final newline that
  // the rendered text lacks.
  return s;
}

// The whole text of the small account's view, byte for byte, on a fixed day (the option's day
// count and the settlement texts read the wall clock).
TEST(PortfolioRender, SmallAccountGoldenText) {
  engine::runtime::ClockControl clock;
  // Has to be set before the render, which reads the clock.
  clock.set_wall_time(std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours{2});
  Account acc;
  std::string text;
  write_portfolio_view_json(render_portfolio(acc.inputs()), text);
  // Writes the new text to /tmp only; the comparison still runs against the old file, so the
  // result must be copied into testdata by hand.
  if (std::getenv("MC_WRITE_GOLDEN")) std::ofstream("/tmp/small_account_view.json") << text << "\n";
  EXPECT_EQ(text, read_testdata("small_account_view.json"));
}

}  // namespace
}  // namespace engine_signal::portfolio
