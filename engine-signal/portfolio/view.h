// The rendered state of one portfolio component (`View`) and its records, as JavaScript receives
// them. Every record is a plain value owning its texts, lists and maps, so a view is built on one
// task and written on another. The members are declared in the order in which they are written.
//
// Decimals are written as JSON strings of their own text at their own scale; a display decimal is
// cut only when written; an absent "decimal or dash" is "--", an absent optional member is left
// out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine-signal/app/messages.h"
#include "engine-signal/app/props.h"
#include "engine/components/markets/currency.h"
#include "engine/components/portfolio/api/account_finance.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"
#include "engine/components/portfolio/holding_rows.h"
#include "engine/util/decimal.h"
#include "engine/util/display_decimal.h"
#include "engine/util/json/write.h"

namespace engine_signal::portfolio {

using engine::components::markets::Currency;
using engine::components::portfolio::api::RiskLevel;
using engine::util::Decimal;
using engine::util::DisplayDecimal;
using OptDecimal = std::optional<Decimal>;

enum class LeverageStatus : std::uint8_t { unused_and_no_value, unused_and_has_value, used_and_no_value, used_and_has_value };
std::string_view leverage_status_name(LeverageStatus status) noexcept;

struct Properties {
  std::string account_channel;
  std::string aaid;
  std::string currency;
  friend bool operator==(const Properties&, const Properties&) = default;
};

// A holding row with the members the render adds.
struct StockHoldRow {
  engine::components::portfolio::HoldingRow row;
  Decimal market_value_exchanged;
  Decimal finally_unrealized_pl_exchanged;
  Decimal today_pl_exchanged;
  std::string hold_ratio;
  std::string market_ratio;
};

struct GeneralHoldRow {
  std::string counter_id;
  std::string name;
  std::string isin;  // left out when empty
  Currency currency;
  Decimal quantity;
  Decimal available_quantity;
  std::string freeze_quantity;
  DisplayDecimal market_value;
  DisplayDecimal finally_unrealized_pl;
  DisplayDecimal today_pl;
  Decimal income;
  std::string recent_trading_day;
  std::string close_price;
  std::string price_time;
  std::string settled_unavailable;
  std::string unsettle_unavailable;
  std::string hold_ratio;
  friend bool operator==(const GeneralHoldRow&, const GeneralHoldRow&) = default;
};

struct MarketPortfolioView {
  Currency currency;
  Decimal all_market_value;
  Decimal all_hold_pl;
  std::string all_hold_pl_percent;
  Decimal all_today_pl;
  std::string all_today_pl_percent;
  Decimal total_cash;
  Decimal balance;
  OptDecimal withdraw_cash;         // "--" when absent
  OptDecimal withdraw_cash_ex_mmf;  // "--" when absent
  Decimal frozen_buy_cash;
  std::string outstanding_cash;
  Decimal external_amount;
  Decimal debt_cash;
  Decimal net_asset;
  OptDecimal available_buy_limit;  // "--" when absent
  Decimal max_buy_limit;
  Decimal init_margin;
  Decimal maintenance_margin;
  Decimal margin_call;
  friend bool operator==(const MarketPortfolioView&, const MarketPortfolioView&) = default;
};

struct CashBalanceView {
  Currency currency;
  Decimal balance;
  Decimal external_amount;
  std::optional<std::string> outstanding;
  Decimal frozen_buy_cash;
  OptDecimal withdraw_cash;         // left out when absent
  OptDecimal withdraw_cash_ex_mmf;  // "--" when absent
  Decimal total_amount;
  Decimal financing_amount;
  OptDecimal interest_amount;
  OptDecimal repayment_amount;
  std::optional<std::string> loan_limit;
  std::optional<std::string> settled_cash;
  std::string t_0, t_1, t_2, t_n;
  Decimal debit_interest;
  friend bool operator==(const CashBalanceView&, const CashBalanceView&) = default;
};

struct LeverageView {
  Decimal total_equity_balance;
  Decimal init_margin;
  Decimal maintenance_margin;
  OptDecimal force_margin;  // "--" when absent
  Decimal margin_call;
  Decimal dismiss;
  RiskLevel risk_level = RiskLevel::Safe;
  Decimal lever;
  LeverageStatus status = LeverageStatus::unused_and_no_value;
  Decimal credit_limit;
  Decimal used_credit_limit;
  Decimal remain_credit_limit;
  Decimal used_credit_limit_ratio;
  std::string used_credit_limit_percent;
  std::vector<engine::components::portfolio::api::AccountFinanceList> used_finance_list;
  std::int64_t update_at = 0;
  Decimal trade_credit;
  std::string trade_credit_expired_at;
  bool allow_adjust = false;
  bool is_wait_review = false;
  Decimal min_finance_amount;
  Decimal max_finance_amount;
  std::string main_currency;
  Decimal max_credit_amount;
  OptDecimal available_buy_limit;  // "--" when absent
  Decimal max_buy_limit;
  friend bool operator==(const LeverageView&, const LeverageView&) = default;
};

struct OverviewView {
  Decimal total_fortune;
  Decimal total_debt;
  Decimal total_cash;
  OptDecimal total_withdraw_cash;  // "--" when absent
  Decimal total_market_value;
  Decimal total_stock_option_warrant_market_value;
  Decimal total_stock_market_value;
  Decimal total_option_market_value;
  Decimal total_warrant_market_value;
  Decimal total_fund_market_value;
  Decimal total_bond_market_value;
  Decimal total_other_market_value;
  Decimal total_va_market_value;
  Decimal total_margin_value;
  Decimal total_debit_interest;
  Decimal total_hold_pl;
  Decimal total_stock_option_warrant_pl;
  Decimal total_stock_pl;
  Decimal total_option_pl;
  Decimal total_warrant_pl;
  Decimal total_fund_pl;
  Decimal total_bond_pl;
  Decimal total_other_pl;
  Decimal total_va_pl;
  std::string total_stock_option_warrant_pl_percent;
  Decimal total_fund_income;
  Decimal total_bond_income;
  Decimal total_other_income;
  Decimal total_today_pl;
  Decimal total_stock_option_warrant_today_pl;
  Decimal total_stock_today_pl;
  Decimal total_option_today_pl;
  Decimal total_warrant_today_pl;
  Decimal total_fund_today_pl;
  Decimal total_bond_today_pl;
  Decimal total_other_today_pl;
  Decimal total_va_today_pl;
  std::string total_stock_option_warrant_today_pl_percent;
  Decimal available_cash;
  Decimal max_purchase;
  Decimal credit_limit;
  RiskLevel risk_level = RiskLevel::Safe;
  Decimal margin_call;
  Decimal lever;
  LeverageStatus leverage_status = LeverageStatus::unused_and_no_value;
  std::int64_t t_times = 0;
  friend bool operator==(const OverviewView&, const OverviewView&) = default;
};

struct PortfolioView {
  Properties props;
  // Keyed by the region's code text.
  std::map<std::string, std::vector<StockHoldRow>> stock_hold;
  std::vector<GeneralHoldRow> fund_hold;
  std::vector<GeneralHoldRow> bond_hold;
  std::vector<GeneralHoldRow> other_hold;
  std::map<std::string, MarketPortfolioView> market_portfolio;
  std::vector<CashBalanceView> cash_balance;
  LeverageView leverage;
  OverviewView overview;
  std::optional<engine::components::portfolio::api::AssetsDistribution> assets_distribution;  // null when absent
};

// Appends the compact JSON of the view.
void write_portfolio_view_json(const PortfolioView& view, std::string& out);

// A "decimal or dash": the decimal's plain text at its own scale as a JSON string, or "--" when
// absent; never null, never a number.
void json_write_decimal_or_dash(const OptDecimal& value, engine::util::json::Writer& w);

// {"account_channel":…,"aaid":…,"disable_cashes":…} as a value that keeps that order.
engine::util::json::Value props_to_json_value(const app::Props& props);

// The queued form: the App reads the aaid and asks for the text.
class QueuedPortfolioView final : public app::View {
 public:
  explicit QueuedPortfolioView(PortfolioView view) : view_(std::move(view)) {}
  const std::string& aaid() const override { return view_.props.aaid; }
  void write_json(std::string& out) const override { write_portfolio_view_json(view_, out); }
  const PortfolioView& view() const noexcept { return view_; }

 private:
  PortfolioView view_;
};

}  // namespace engine_signal::portfolio
