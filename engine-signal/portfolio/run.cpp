/*
 * Takes one portfolio mount from the account overview to a running watch task, in a single
 * coroutine. `records` gathers what has been fetched so far and one lambda renders it, so the
 * early and the full view differ only in how much has arrived. An overview error ends the run
 * before the remount, and a refused full view ends it before a watch task starts. Successive runs
 * meet through `in.dispose`: a run notifies the listeners it finds, then registers its own for its
 * watch task.
 */
#include "engine-signal/portfolio/run.h"

#include <boost/asio/this_coro.hpp>

#include "engine/log/log.h"
#include "engine/runtime/spawn.h"

namespace engine_signal::portfolio {

namespace {
namespace rt = engine::runtime;
constexpr std::string_view kTarget = "engine_signal::portfolio";
}  // namespace

// An option can add two entries, itself and its underlying, hence the doubled term in the reserve:
// one stock plus one option with an underlying gives 1 + 2 = 3.
std::vector<stock::Counter> held_counters(const api::AccountOverview& o) {
  std::vector<stock::Counter> out;
  out.reserve(o.stockhold.holdings.size() + 2 * o.us_option.holdings.size() + o.crypto_hold.holdings.size());
  for (const auto& h : o.stockhold.holdings) out.push_back(h.counter_id);
  for (const auto& h : o.us_option.holdings) out.push_back(h.counter_id);
  for (const auto& h : o.us_option.holdings)
    if (h.underlying_counter_id) out.push_back(*h.underlying_counter_id);
  for (const auto& h : o.crypto_hold.holdings) out.push_back(h.counter_id);
  return out;
}

rt::Task<void> run_portfolio(RunInputs in) {
  auto& backend = *in.backend;
  PortfolioRecords records;

  // 1-2. The overview and the fund and bond holdings.
  auto detail = co_await backend.fetch_detail(in.props);
  if (!detail.overview) {
    ENGINE_LOG(engine::log::Level::error, kTarget, "fail to fetch account overview: {}", detail.overview.error());
    // Errors that map to no event are only logged, and a live watch task is then left running.
    if (auto kind = classify_error_event(in.props.account_channel, detail.overview.error())) {
      in.dispose.notify();
      app::AppMessage event = app::ErrorEvent{kind->kind, kind->text, in.props};
      (void)co_await in.queue.send(std::move(event));
    }
    co_return;
  }
  records.overview = std::move(*detail.overview);
  records.generals = std::move(detail.ut_generals);

  // Captures by reference and reads `records` at call time, so it must not be called once
  // `records` has been moved into the watch inputs.
  auto view_of = [&]() -> app::AppMessage {
    auto inputs = render_inputs(in.props, in.setting, records);
    inputs.rates = in.rates;
    inputs.store = in.store;
    return app::ViewPtr(std::make_shared<QueuedPortfolioView>(render_portfolio(inputs)));
  };

  // 3. The first view, unless an earlier watch task is still live (it is told to go instead).
  if (in.dispose.listener_count() > 0) {
    // A rerun therefore queues one view, the full one.
    in.dispose.notify();
  } else {
    auto first = view_of();
    (void)co_await in.queue.send(std::move(first));
  }

  // 4. Subscriptions.
  auto listener = in.dispose.subscribe();
  // The listener already counts here, so a run that starts during the fetches below finds it and
  // notifies it.
  co_await backend.remount(in.props.aaid, held_counters(*records.overview));

  // 5. The trading terminal's margin ratios and outstanding amounts.
  if (backend.qrn_edition()) {
    // Narrower than `held_counters`: positions at or below zero and option underlyings are left
    // out.
    std::vector<stock::Counter> margin_counters;
    const auto& o = *records.overview;
    for (const auto& h : o.stockhold.holdings)
      if (h.quantity.is_positive()) margin_counters.push_back(h.counter_id);
    for (const auto& h : o.us_option.holdings)
      if (h.quantity.is_positive()) margin_counters.push_back(h.counter_id);
    for (const auto& h : o.crypto_hold.holdings)
      if (h.quantity.is_positive()) margin_counters.push_back(h.counter_id);
    auto qrn = co_await backend.fetch_qrn_records(in.props, std::move(margin_counters));
    records.margin_ratios = std::move(qrn.margin_ratios);
    records.outstanding = std::move(qrn.outstanding);
  }

  // 6. The five finance records.
  auto bundle = co_await backend.fetch_bundle(in.props, in.setting.currency);
  records.finance = std::move(bundle.account_finance);
  records.trade_credit = std::move(bundle.trade_credit);
  // Two layers to unwrap: the outer one can hold an answer whose inner record is empty, and then
  // `records.risk` stays unset.
  if (bundle.risk && *bundle.risk) records.risk = std::move(**bundle.risk);
  if (!in.props.disable_cashes) {
    records.distribution = std::move(bundle.asset_distribution);
    records.cash_info = std::move(bundle.cash_info);
  }

  // 7-8. The full view.
  auto full = view_of();
  auto sent = co_await in.queue.send(std::move(full));
  // Returning here destroys `listener`, so the closed component keeps no listener.
  if (!sent) {
    ENGINE_LOG(engine::log::Level::info, kTarget, "exit portfolio: {}", app::props_debug(in.props));
    co_return;
  }

  // 9. Hand over to a new watch task.
  std::unordered_set<stock::Counter> held;
  // Must run before `records` is moved below; the set folds duplicates, such as two options on one
  // underlying.
  for (const auto& c : held_counters(*records.overview)) held.insert(c);
  StockChangesMap& map = in.changes ? *in.changes : stock_changes();
  WatchInputs watch{.props = in.props,
                    .setting = in.setting,
                    .records = std::move(records),
                    .held = std::move(held),
                    .settings = std::move(in.settings),
                    .changes = map.subscribe(&merge_stock_change_diffs),
                    .dispose = std::move(listener),
                    .queue = in.queue,
                    .refetch = backend.currency_refetch()};
  watch.rates = in.rates;
  watch.store = in.store;
  auto executor = co_await boost::asio::this_coro::executor;
  rt::spawn(executor, portfolio_watch_task(std::move(watch))).detach();
}

}  // namespace engine_signal::portfolio
