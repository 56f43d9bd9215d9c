// The quote refresh of the dual connection: after the binary socket (re)opened, everything in the
// subscription state is fetched again and subscribed again (`refresh_after_reconnect`); after a
// market clear, only the quotes of the counters the notice concerns are fetched again
// (`dual_market_clear_driver`, with the same `dual_refresh` and no subscribe).
//
// `dual_refresh` never changes the subscription state or the subscription store: it works on a
// copy taken under the state's lock, and on the binary client current when it starts. Fetched rows
// are merged into the stock store by the fetches themselves.
#pragma once

#include <functional>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/runtime/poll.h"
#include "engine/ws/dual/dual_ws.h"

namespace engine::ws::dual {

// Picks the counters to refresh out of the snapshot's counters (in snapshot order), keeping order.
using RefreshSelection = std::function<std::vector<Counter>(std::vector<Counter> counters)>;

// Every counter.
RefreshSelection select_everything();

// Snapshot; nothing subscribed: success. Binary socket not Open: info "binary ws is not ready, skip
// refresh quote", success. Then the selected counters' quotes (options by QuoteOptionList, the rest
// by QuoteList, side by side; the stock list's error wins), then, with `resubscribe`, the snapshot
// subscribed again with its rejections sent as "rejected" events: only the bits the state still
// holds once the quotes are in (a release made while they were fetched stays released).
api::http::AsyncResult<void> dual_refresh(DualWs& dual, RefreshSelection selection, bool resubscribe);

// Run on every ready Open of the binary socket: `dual_refresh` of everything with the subscribe;
// on success the stock store's live K-line series are cleared, on failure they are kept and
// "fail to renew binary client: {}" is logged.
runtime::Task<void> refresh_after_reconnect(DualWs& dual);

}  // namespace engine::ws::dual
