/*
 * Carries the stock store's change broadcast into the process-wide map. The task loops over
 * `receive`, passing each result to `apply_fanout_message`, whose return value decides whether it
 * goes on. The map keeps only a counter's latest list; earlier changes survive in the observers'
 * pending notices, through the merge function they subscribe with.
 */
#include "engine-signal/portfolio/stock_fanout.h"

#include <string>

#include "engine-signal/app/app.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"

namespace engine_signal::portfolio {

namespace {
constexpr std::string_view kTarget = "engine_signal::app";

std::string error_text(const engine::runtime::BroadcastError& e) {
  return e.lagged() ? "lagged by " + std::to_string(e.skipped) + " messages" : std::string("channel closed");
}
}  // namespace

StockChangesMap& stock_changes() {
  static auto* map = new StockChangesMap();  // lives as long as the process
  return *map;
}

// Scans the growing list, so repeats within `incoming` are dropped too. {created} joined with
// {volume_rate} keeps both, in that order.
StockChangesDiff merge_stock_change_diffs(StockChangesDiff pending, StockChangesDiff incoming) {
  for (const auto& change : incoming.value) {
    bool seen = false;
    for (const auto& held : pending.value)
      if (held == change) {
        seen = true;
        break;
      }
    if (!seen) pending.value.push_back(change);
  }
  // An insert stays an insert; otherwise the newer kind stands.
  if (pending.kind != StockChangesDiff::Kind::insert) pending.kind = incoming.kind;
  return pending;
}

bool changes_mark_dirty(const stock::StockChanges& changes) {
  for (const auto& c : changes) {
    // A range test, so it depends on the numeric order of the groups: one added between these two
    // would mark views as well.
    if (c.group >= stock::change_group::created && c.group <= stock::change_group::option_data) return true;
    if (c.field == "last_done" || c.field == "prev_close") return true;
  }
  return false;
}

bool apply_fanout_message(StockChangesMap& map,
                          std::expected<stock::StockChangeMessage, engine::runtime::BroadcastError> received) {
  // Lag returns true: the skipped messages are lost, but later ones can still be read.
  if (!received) {
    ENGINE_LOG(engine::log::Level::error, kTarget, "fail to receive stock: {}", error_text(received.error()));
    // A closed channel never yields again; waiting on it would spin.
    return !received.error().closed();
  }
  map.insert(std::move(received->counter), std::move(received->changes));
  return true;
}

engine::runtime::Task<void> stock_fanout_task() {
  auto rx = stock::ensure_stock_store().subscribe_stock_changes();
  // The map is never deleted, so the detached task can keep this reference.
  auto& map = stock_changes();
  for (;;) {
    auto received = co_await rx.receive();
    if (!apply_fanout_message(map, std::move(received))) co_return;
  }
}

void install_stock_fanout() {
  app::install_stock_fanout_start([] { engine::runtime::spawn(stock_fanout_task()).detach(); });
}

}  // namespace engine_signal::portfolio
