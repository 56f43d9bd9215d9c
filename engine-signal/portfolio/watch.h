// The portfolio watch task: keeps a mounted component's view current after its run. It renders
// again at most once per 300 ms tick when a held security's quote changed in a way the view shows,
// at once when the component's settings change, refetches the currency-dependent records when the
// base currency changes, and ends on dispose, a closed queue, an ended input or an error event.
//
// Its four waits (settings, stock changes, tick, dispose) are checked in a rotation whose start is
// drawn at random each time, so no source starves another.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine-signal/app/messages.h"
#include "engine-signal/portfolio/portfolio.h"
#include "engine-signal/portfolio/render.h"
#include "engine-signal/portfolio/stock_fanout.h"
#include "engine-signal/reactive/cell.h"
#include "engine-signal/reactive/dispose_signal.h"
#include "engine/api/http/error.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/rotating_select.h"

namespace engine_signal::portfolio {

inline constexpr std::chrono::milliseconds kWatchTick{300};

// What a run gathered; each record present or absent.
struct PortfolioRecords {
  std::optional<api::AccountOverview> overview;
  std::optional<api::UTGenerals> generals;
  std::optional<api::AccountFinance> finance;
  std::optional<api::TradeCreditInfo> trade_credit;
  std::optional<api::AccountRiskInfo> risk;
  std::optional<api::AssetsDistribution> distribution;
  std::optional<api::CashInfo> cash_info;
  std::optional<engine::components::portfolio::MarginRatioMap> margin_ratios;
  std::optional<api::OutstandingMap> outstanding;
};

// The render's inputs over the records (which must hold the overview).
RenderInputs render_inputs(const app::Props& props, const PortfolioSetting& setting, const PortfolioRecords& records);

// The records that depend on the base currency, fetched again when it changes.
struct CurrencyRecords {
  std::optional<api::AccountRiskInfo> risk;
  std::optional<engine::api::http::ApiError> risk_error;
  std::optional<api::AssetsDistribution> distribution;  // not asked for with disable_cashes
};
using CurrencyRefetch = std::function<engine::runtime::Task<CurrencyRecords>(app::Props props, Currency currency)>;

// The refetch through the process-wide shared client.
CurrencyRefetch shared_client_refetch();

struct WatchInputs {
  app::Props props;
  PortfolioSetting setting;
  PortfolioRecords records;
  std::unordered_set<stock::Counter> held;
  reactive::CellWatch<engine::components::user::UserState> settings;
  reactive::MapDiffs<stock::Counter, stock::StockChanges> changes;
  reactive::DisposeListener dispose;
  engine::runtime::Sender<app::AppMessage> queue;
  CurrencyRefetch refetch;
  engine::runtime::RotationSource rotation = engine::runtime::random_rotation();
  // Test seams: the channel's rate table (probed from the cache when null) and the quote store.
  std::shared_ptr<const engine::components::exchange_rates::ExchangeRates> rates;
  const stock::StockStore* store = nullptr;
};

// Whether a batch of stock-change diffs holds a change that makes the view of `held` stale.
bool batch_marks_dirty(const std::vector<StockChangesDiff>& batch, const std::unordered_set<stock::Counter>& held);

// The batch's debug form for the trace line: its entries in order, each counter with its changes,
// e.g. [(ST/US/AAPL, [StockChange { group: QuoteTrading, name: "last_done" }])].
std::string stock_batch_debug(const std::vector<StockChangesDiff>& batch);

engine::runtime::Task<void> portfolio_watch_task(WatchInputs in);

}  // namespace engine_signal::portfolio
