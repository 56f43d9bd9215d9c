/*
 * Turns a gathered set of portfolio records into queued views and keeps them current for as long
 * as the watch runs. The watch task owns its inputs and loops over one wait at a time: settings
 * and quote batches alter its state, and a tick turns a dirty mark into a view. Each view is built
 * from the current setting and records through raw pointers, then sent to the queue. The text
 * helpers serve only the trace line for stock batches.
 */
#include "engine-signal/portfolio/watch.h"

#include <iterator>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/components/portfolio/api/account_finance_query.h"
#include "engine/log/log.h"
#include "engine/runtime/interval.h"

namespace engine_signal::portfolio {

namespace {

namespace rt = engine::runtime;
constexpr std::string_view kTarget = "engine_signal::portfolio";

// The setting is passed apart from in.setting so that a view can be built with a new setting
// before the task adopts it.
app::AppMessage view_message(const WatchInputs& in, const PortfolioSetting& setting) {
  auto inputs = render_inputs(in.props, setting, in.records);
  inputs.rates = in.rates;
  inputs.store = in.store;
  return app::ViewPtr(std::make_shared<QueuedPortfolioView>(render_portfolio(inputs)));
}

// The text form of a change's group: its kind, a whole-record change with its flag (created).
std::string_view change_group_text(std::uint8_t group) {
  switch (group) {
    case stock::change_group::released: return "Whole(false)";
    case stock::change_group::created: return "Whole(true)";
    case stock::change_group::trade_status: return "BasicData";
    case stock::change_group::stock_data: return "StockData";
    case stock::change_group::option_data: return "ExtraData";
    case stock::change_group::trading: return "QuoteTrading";
    case stock::change_group::pre_post: return "QuotePrePost";
    case stock::change_group::over_night: return "QuoteNight";
    default: return "Unknown";
  }
}

void append_entry(std::string& out, const stock::Counter& counter, const stock::StockChanges& changes) {
  // The caller starts out with "[", so a length above 1 means an earlier entry is there and needs
  // a separator.
  if (out.size() > 1) out += ", ";
  fmt::format_to(std::back_inserter(out), "({}, [", counter);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}StockChange {{ group: {}, name: \"{}\" }}", i ? ", " : "",
                   change_group_text(changes[i].group), changes[i].field);
  }
  out += "])";
}

}  // namespace

std::string stock_batch_debug(const std::vector<StockChangesDiff>& batch) {
  std::string out = "[";
  for (const auto& d : batch) {
    // A replace diff carries many counters in entries, the other kinds one key and value. Both are
    // flattened into one list, so a replace of two counters followed by one update prints three
    // tuples.
    if (d.kind == StockChangesDiff::Kind::replace) {
      for (const auto& [c, changes] : d.entries) append_entry(out, c, changes);
    } else {
      append_entry(out, d.key, d.value);
    }
  }
  out += "]";
  return out;
}

// The result points into props and r, so both must outlive it and stay unchanged while it is used.
// The overview is dereferenced unchecked and must be present; other absent records become null.
RenderInputs render_inputs(const app::Props& props, const PortfolioSetting& setting, const PortfolioRecords& r) {
  RenderInputs in;
  in.props = &props;
  in.setting = setting;
  in.overview = &*r.overview;
  in.generals = r.generals ? &*r.generals : nullptr;
  in.distribution = r.distribution ? &*r.distribution : nullptr;
  in.finance = r.finance ? &*r.finance : nullptr;
  in.risk = r.risk ? &*r.risk : nullptr;
  in.trade_credit = r.trade_credit ? &*r.trade_credit : nullptr;
  in.cash_info = r.cash_info ? &*r.cash_info : nullptr;
  in.margin_ratios = r.margin_ratios ? &*r.margin_ratios : nullptr;
  in.outstanding = r.outstanding ? &*r.outstanding : nullptr;
  return in;
}

bool batch_marks_dirty(const std::vector<StockChangesDiff>& batch, const std::unordered_set<stock::Counter>& held) {
  if (held.empty()) return false;
  // Both conditions must hold: a trade_status change on a held counter marks the view, while the
  // same change on another counter, or volume_rate alone on a held one, does not.
  auto marks = [&](const stock::Counter& c, const stock::StockChanges& changes) {
    return held.contains(c) && changes_mark_dirty(changes);
  };
  for (const auto& d : batch) {
    if (d.kind == StockChangesDiff::Kind::replace) {
      for (const auto& [c, changes] : d.entries)
        if (marks(c, changes)) return true;
    } else if (marks(d.key, d.value)) {
      return true;
    }
  }
  return false;
}

CurrencyRefetch shared_client_refetch() {
  // props is taken by value so that it lives in the coroutine frame across the wait.
  return [](app::Props props, Currency currency) -> rt::Task<CurrencyRecords> {
    auto fetched = co_await api::fetch_currency_records(engine::api::http::global_http_client(), props.account_channel,
                                                        props.aaid, currency, props.disable_cashes);
    CurrencyRecords out;
    // Exactly one of risk and risk_error is filled; the distribution is passed on in either case.
    if (!fetched.risk) out.risk_error = fetched.risk.error();
    else out.risk = std::move(*fetched.risk);
    out.distribution = std::move(fetched.asset_distribution);
    co_return out;
  };
}

rt::Task<void> portfolio_watch_task(WatchInputs in) {
  auto executor = co_await boost::asio::this_coro::executor;
  rt::Interval tick(executor, kWatchTick);
  bool dirty = false;

  // Renders now and queues the view; false when the queue is closed.
  auto rerender = [&in, &dirty]() -> rt::Task<bool> {
    // Cleared before the render, so a settings render also covers changes already marked and the
    // next tick does not repeat it. Batches that arrive during the send are taken later and mark
    // the view again.
    dirty = false;
    auto message = view_message(in, in.setting);
    auto sent = co_await in.queue.send(std::move(message));
    if (!sent) {
      ENGINE_LOG(engine::log::Level::info, kTarget, "exit portfolio: {}", app::props_debug(in.props));
      co_return false;
    }
    co_return true;
  };

  for (;;) {
    // The event's index follows the argument order, whatever the rotation: 0 settings, 1 stock
    // changes, 2 tick, 3 dispose. Reordering the arguments means renumbering the cases.
    auto event = co_await rt::select_rotating(in.rotation, in.settings, in.changes, tick, in.dispose);
    // A break leaves only the switch and goes back to waiting; the task ends through co_return.
    switch (event.index()) {
      case 0: {
        auto& state = std::get<0>(event);
        if (!state) co_return;
        PortfolioSetting next = portfolio_settings_from_user(*state, in.props.aaid, in.props.account_channel);
        // The watch yields the current value on its first take, and user state can change in ways
        // that leave this setting equal; neither needs a render.
        if (next == in.setting) break;
        ENGINE_LOG(engine::log::Level::debug, kTarget, "portfolio setting changed: {}", portfolio_setting_debug(next));
        if (!(next.currency == in.setting.currency)) {
          // Shows the new currency at once over the old records, before the refetch. In the test
          // this view's total is 100.00 from the holdings, and the one after the refetch is
          // 1234.00.
          auto first = view_message(in, next);
          (void)co_await in.queue.send(std::move(first));
          auto fetched = co_await in.refetch(in.props, next.currency);
          // Overwritten even when the refetch failed, so a risk record in the old currency is
          // never shown under the new one.
          in.records.risk = std::move(fetched.risk);
          in.records.distribution =
              in.props.disable_cashes ? std::nullopt : std::move(fetched.distribution);
          if (fetched.risk_error) {
            // An error that maps to no event does not end the task: it goes on to adopt the
            // setting and renders without a risk record.
            if (auto kind = classify_error_event(in.props.account_channel, *fetched.risk_error)) {
              app::AppMessage error = app::ErrorEvent{kind->kind, kind->text, in.props};
              (void)co_await in.queue.send(std::move(error));
              co_return;
            }
          }
        }
        in.setting = next;
        const bool open = co_await rerender();
        if (!open) co_return;
        break;
      }
      case 1: {
        auto& batch = std::get<1>(event);
        if (!batch) co_return;
        ENGINE_LOG(engine::log::Level::trace, kTarget, "stock changed: {}", stock_batch_debug(*batch));
        // Once dirty, later batches need no scan. The mark stays until a render, so a thousand
        // held changes within one tick give one view.
        if (!dirty && batch_marks_dirty(*batch, in.held)) dirty = true;
        break;
      }
      case 2:
        if (dirty) {
          const bool open = co_await rerender();
          if (!open) co_return;
        }
        break;
      case 3:
        ENGINE_LOG(engine::log::Level::info, kTarget, "dispose portfolio: {}", app::props_debug(in.props));
        co_return;
    }
  }
}

}  // namespace engine_signal::portfolio
