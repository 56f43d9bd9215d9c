// `render_portfolio`: everything a mounted portfolio component has fetched, with the live quotes
// and the exchange rates of its account channel, turned into one `PortfolioView`. Synchronous and
// never waiting for the network; amounts added across currencies are converted into the base
// currency first (an amount of 0 or more at the bid rate, a negative one at the offer rate; a
// currency without a rate is left out of a sum).
//
// The render never stops: an amount that leaves the decimal range shows 0 (or "--" in a row's
// display members) and the render logs one warning.
#pragma once

#include <memory>
#include <optional>

#include "engine-signal/app/props.h"
#include "engine-signal/portfolio/portfolio.h"
#include "engine-signal/portfolio/view.h"
#include "engine/components/exchange_rates/exchange_rates.h"
#include "engine/components/portfolio/api/account_finance.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"
#include "engine/components/portfolio/api/fund_bond.h"
#include "engine/components/portfolio/api/margin.h"
#include "engine/components/portfolio/holding_rows.h"

namespace engine_signal::portfolio {

namespace api = engine::components::portfolio::api;

// The render's inputs; every pointer may be null but `props` and `overview`.
struct RenderInputs {
  const app::Props* props = nullptr;
  PortfolioSetting setting;
  const api::AccountOverview* overview = nullptr;
  const api::UTGenerals* generals = nullptr;
  const api::AssetsDistribution* distribution = nullptr;
  const api::AccountFinance* finance = nullptr;
  const api::AccountRiskInfo* risk = nullptr;
  const api::TradeCreditInfo* trade_credit = nullptr;
  const api::CashInfo* cash_info = nullptr;
  const engine::components::portfolio::MarginRatioMap* margin_ratios = nullptr;
  const api::OutstandingMap* outstanding = nullptr;
  // The channel's exchange-rate table; the cache's (probed, never loaded) when null.
  std::shared_ptr<const engine::components::exchange_rates::ExchangeRates> rates;
  // The live quotes; the process-wide store when null.
  const engine::components::stock::StockStore* store = nullptr;
};

PortfolioView render_portfolio(const RenderInputs& in);

// The currency of a region that has no cash balance of its own: the table's currency list, else a
// fixed table in which CN follows the table's account channel.
Currency region_currency(const engine::components::exchange_rates::ExchangeRates& rates,
                         const engine::components::markets::MarketRegion& region);

// The fund, bond or other rows of one list: the holding's share of `total` converted at the bid
// rate of its currency ("--" without one).
std::vector<GeneralHoldRow> build_fund_rows(const std::vector<api::UTHold>& holdings,
                                            const engine::components::exchange_rates::RateTable& rates,
                                            const Decimal& total);

}  // namespace engine_signal::portfolio
