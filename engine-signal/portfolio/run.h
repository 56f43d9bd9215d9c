// The portfolio run: fetches a mounted component's account, queues a first view as soon as the
// overview is in, points the account's quote subscriptions at its holdings, fetches the remaining
// records, queues the full view and hands the component over to a new watch task.
//
// The back-end calls and the subscription remount sit behind `RunBackend`, which the engine's
// shared client implements and tests fake.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine-signal/app/app.h"
#include "engine-signal/portfolio/watch.h"
#include "engine/components/portfolio/api/account_finance_query.h"
#include "engine/components/portfolio/api/portfolio_detail_query.h"

namespace engine_signal::portfolio {

struct QrnRecords {
  std::optional<engine::components::portfolio::MarginRatioMap> margin_ratios;
  std::optional<api::OutstandingMap> outstanding;
};

class RunBackend {
 public:
  virtual ~RunBackend() = default;
  virtual engine::runtime::Task<api::PortfolioDetail> fetch_detail(app::Props props) = 0;
  // Points the owner's subscriptions at `counters` (list sub type).
  virtual engine::runtime::Task<void> remount(std::string owner, std::vector<stock::Counter> counters) = 0;
  // Whether the trading-terminal edition's own queries apply.
  virtual bool qrn_edition() const = 0;
  virtual engine::runtime::Task<QrnRecords> fetch_qrn_records(app::Props props,
                                                              std::vector<stock::Counter> margin_counters) = 0;
  virtual engine::runtime::Task<api::AccountFinanceBundle> fetch_bundle(app::Props props, Currency base) = 0;
  // The refetch the watch task uses when the base currency changes.
  virtual CurrencyRefetch currency_refetch() = 0;
};

struct RunInputs {
  app::Props props;
  PortfolioSetting setting;
  reactive::CellWatch<engine::components::user::UserState> settings;
  reactive::DisposeSender dispose;
  engine::runtime::Sender<app::AppMessage> queue;
  std::shared_ptr<RunBackend> backend;
  // Test seams handed on to the render and the watch task.
  std::shared_ptr<const engine::components::exchange_rates::ExchangeRates> rates;
  const stock::StockStore* store = nullptr;
  StockChangesMap* changes = nullptr;  // the process-wide map when null
};

// The held counters: stocks, options, the options' underlyings, crypto, duplicates kept.
std::vector<stock::Counter> held_counters(const api::AccountOverview& overview);

// One run; the watch task it starts runs detached on the caller's executor.
engine::runtime::Task<void> run_portfolio(RunInputs in);

}  // namespace engine_signal::portfolio
