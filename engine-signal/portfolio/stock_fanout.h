// The stock change fan-out: one process-wide task turns the stock store's change broadcast into
// `stock_changes`, a reactive map from counter to the change list of its latest change, which the
// portfolio watch tasks observe and filter by the counters they hold.
//
// An observer that is not reading keeps one pending notice per counter: a later change list of a
// counter is joined to the pending one (union by group and field name), so no change that matters
// is lost and the pending notices stay bounded by counters × fields however long it does not read.
#pragma once

#include <expected>

#include "engine-signal/reactive/ordered_map.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/runtime/broadcast.h"
#include "engine/runtime/poll.h"

namespace engine_signal::portfolio {

namespace stock = engine::components::stock;

using StockChangesMap = reactive::OrderedMap<stock::Counter, stock::StockChanges>;
using StockChangesDiff = reactive::MapDiff<stock::Counter, stock::StockChanges>;

// The process-wide map, created empty on first use.
StockChangesMap& stock_changes();

// The observers' merge of a pending notice with a newer one of the same counter: the union of
// both change lists (pending order first), an insert staying an insert.
StockChangesDiff merge_stock_change_diffs(StockChangesDiff pending, StockChangesDiff incoming);

// Whether a change list makes a holding's view stale: the record created, its trade status, stock
// data or option/warrant data, or a session's "last_done" or "prev_close".
bool changes_mark_dirty(const stock::StockChanges& changes);

// One received broadcast item: a message goes into `map`; an error is logged as
// "fail to receive stock: {}". False when the channel is closed (nothing more will come).
bool apply_fanout_message(StockChangesMap& map,
                          std::expected<stock::StockChangeMessage, engine::runtime::BroadcastError> received);

// The task body: subscribes to the process-wide store's broadcast and feeds `stock_changes`.
engine::runtime::Task<void> stock_fanout_task();

// Registers the fan-out as what the first App of the process starts (once per process).
void install_stock_fanout();

}  // namespace engine_signal::portfolio
