// Private events: what the text socket's account, order, holdings and watchlist notices mean for
// the app state, held back briefly so that a burst of equal notices reaches it once.
//
//   PendingPrivateEvents pending;                      // owned by one text receive task
//   text_private_event(event, pending);                // every event, before it goes to JavaScript
//   flush_private_events(pending, tick);               // on the task's 2 s tick
//   auto rx = subscribe_private_events();              // each App, when it is made
//
// A queued event waits at least its kind's delay (account 0 s, holdings and watchlist 5 s) and
// then goes out on the process-wide `private_event_channel` at the next flush. An event equal to
// one still pending is dropped. A market-clear notice queues a `MarketClear` entry for 600 s and
// starts the market-clear refresh of its region; while the entry is pending, another notice of
// that region starts nothing. A due `MarketClear` entry is dropped, never broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/components/markets/market.h"
#include "engine/runtime/broadcast.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/poll.h"
#include "engine/util/json/value.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/text/private/channel/private_channel.h"

namespace engine::ws::text {

inline constexpr std::string_view private_log_target = "engine::ws::text::client";

// How long an event of this kind waits before it is due: 0, 5, 5 or 600 s.
runtime::Duration private_event_delay(const PrivateEvent& event) noexcept;

struct PrivateEventHash {
  std::size_t operator()(const PrivateEvent& event) const noexcept;
};

// The pending events of one receive task, in the order they were queued, each with the monotonic
// instant it was queued at. Equal events are found through a hash index, so queueing stays
// linear in the number of notices however many are pending.
class PendingPrivateEvents {
 public:
  struct Entry {
    PrivateEvent event;
    runtime::Instant queued_at;
  };

  // Appends `event` queued at `now`, unless an equal event is pending. True when it was added.
  bool add(PrivateEvent event, runtime::Instant now);
  // Removes and returns the entries due at `tick`, in order; the others stay in order.
  std::vector<Entry> take_due(runtime::Instant tick);

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_set<PrivateEvent, PrivateEventHash> index_;
};

// Queues `event` at the engine clock's now unless an equal one is pending. True when added.
bool queue_private_event(PendingPrivateEvents& pending, PrivateEvent event);

// Broadcasts the entries due at `tick` (a due `MarketClear` is dropped); the rest stay pending.
void flush_private_events(PendingPrivateEvents& pending, runtime::Instant tick);

// Looks at one event about to go to JavaScript and queues what it means (see the top of this
// file). Never fails: anything it cannot read is ignored or logged.
void text_private_event(const binary::PushEvent& event, PendingPrivateEvents& pending);

// The text at a JSON pointer (RFC 6901): a text as itself, a number as its JSON text; nothing for
// any other value, when nothing is there, or when the pointer does not begin with "/".
std::optional<std::string> json_pointer_get(const util::json::Value& value, std::string_view pointer);

// Seams. Whether this process is the trading-terminal edition (defaults to the app's edition);
// portfolio notices without an aaid are ignored there.
using QrnEditionCheck = bool (*)();
void set_qrn_edition_check(QrnEditionCheck check) noexcept;

// What a market-clear notice starts, detached on the engine runtime: the dual connection's
// market-clear refresh for the region. Installed by whoever owns the dual connection; while none
// is installed a notice starts nothing.
using MarketClearDriver = std::function<runtime::Task<void>(components::markets::MarketRegion)>;
void set_market_clear_driver(MarketClearDriver driver);

}  // namespace engine::ws::text
