// The display row of one holding: prices chosen by the trading state and the user's switches,
// market, equity and cost values, unrealized and day profit with their percentages, margin and
// settlement figures, and for options the `extra` entries (option_entries.h).
//
// One algorithm serves the three holding kinds: each kind is first seen through `HoldingRoles`,
// which gives every role a field of the kind, a zero or nothing, and the steps run on that.
//
// Amounts leave the decimal range only in absurd accounts; such a member shows "--" where its form
// has no value, 0 otherwise, and the row's `overflowed` mark lets the render warn once.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/components/markets/currency.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/holdings.h"
#include "engine/components/portfolio/api/margin.h"
#include "engine/components/stock/counter.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/util/decimal.h"
#include "engine/util/display_decimal.h"
#include "engine/util/json/value.h"

namespace engine::components::portfolio {

using util::DisplayDecimal;

// The four switches of the component's settings that the rows read.
struct RowConfig {
  bool server_achieves_pl = false;
  bool use_average_cost = false;
  bool use_prepost_price = false;
  bool use_overnight_price = false;
  friend bool operator==(const RowConfig&, const RowConfig&) = default;
};

using MarginRatioMap = std::unordered_map<stock::Counter, api::MarginRatio>;

// Everything a row reads beyond its holding. Absent maps count as empty.
struct RowInputs {
  RowConfig config;
  const MarginRatioMap* margin_ratios = nullptr;
  const api::OutstandingMap* outstanding = nullptr;
  const api::LiquidationMap* liquidation = nullptr;
  // The live quotes; the process-wide store when null.
  const stock::StockStore* store = nullptr;
  // The interest rate of the option values; the published quote configuration's when absent.
  std::optional<util::Decimal> interest_rate;
};

// Extra members of a row, written after "latency". Small, so a list searched in order.
using ExtraEntries = std::vector<std::pair<std::string, util::json::Value>>;

struct HoldingRow {
  stock::Counter counter_id;
  std::string name;
  std::string security_name;
  markets::Currency currency;
  util::Decimal last_done;   // P
  util::Decimal prev_close;  // Q
  util::Decimal quantity;
  util::Decimal available_quantity;
  DisplayDecimal market_value = DisplayDecimal::none();
  DisplayDecimal equity_value = DisplayDecimal::none();
  DisplayDecimal cost_value = DisplayDecimal::none();  // summed by the render, never written
  DisplayDecimal today_invest = DisplayDecimal::none();
  std::optional<util::Decimal> cost_price;
  std::optional<util::Decimal> average_cost;
  std::optional<util::Decimal> diluted_avg_cost;
  DisplayDecimal finally_unrealized_pl = DisplayDecimal::none();
  std::string finally_unrealized_pl_percent;
  DisplayDecimal today_pl = DisplayDecimal::none();
  std::string today_pl_percent;
  std::optional<std::string> position_sign;
  std::string margin_percent;
  DisplayDecimal margin_value = DisplayDecimal::none();
  std::string t_0, t_1, t_2, t_n;
  std::string settled_unavailable;
  std::string unsettle_unavailable;
  bool latency = false;
  ExtraEntries extra;
  // Not shown: some member's value left the decimal range.
  bool overflowed = false;
};

// One holding as the steps see it.
struct HoldingRoles {
  const stock::Counter* counter_id = nullptr;
  const std::string* name = nullptr;
  const std::string* security_name = nullptr;
  const markets::Currency* currency = nullptr;
  util::Decimal regular_last;
  util::Decimal prev_close;
  util::Decimal market_price;
  util::Decimal pretrade_close;
  util::Decimal night_last;
  util::Decimal night_prev_close;
  std::optional<util::Decimal> quantity_factor;  // none when the product leaves the range
  util::Decimal quantity;
  util::Decimal available_quantity;
  std::optional<util::Decimal> today_pl;
  std::optional<util::Decimal> pretrade_today_pl;
  util::Decimal invest;
  util::Decimal pretrade_invest;
  std::optional<std::string> position_sign;
  std::optional<util::Decimal> average_cost;
  std::optional<util::Decimal> diluted_avg_cost;
  util::Decimal achieves_pl;
  util::Decimal achieves_diluted_pl;
  const std::string* achieves_pl_percent = nullptr;
  const std::string* achieves_diluted_pl_percent = nullptr;
  std::int32_t trade_status = 0;
  const std::string* settled_unavailable = nullptr;
  const std::string* unsettle_unavailable = nullptr;
};

HoldingRoles holding_roles(const api::StockHold& h);
HoldingRoles holding_roles(const api::UsOption& h);
HoldingRoles holding_roles(const api::CryptoHold& h);

// Steps 1 to 8 of a row; `stock` is the live record of the holding's counter, if any.
HoldingRow build_row(const HoldingRoles& roles, const stock::SharedStock& stock, const RowInputs& inputs);

// A row of each kind, reading its own live record from the store.
HoldingRow stock_holding_row(const api::StockHold& h, const RowInputs& inputs);
HoldingRow crypto_holding_row(const api::CryptoHold& h, const RowInputs& inputs);
// An option row with its option entries.
HoldingRow option_holding_row(const api::UsOption& h, const RowInputs& inputs);

// The rows of the account's option list, appended in list order.
void build_holding_row(const std::vector<api::UsOption>& options, const RowInputs& inputs, std::vector<HoldingRow>& rows);

}  // namespace engine::components::portfolio
