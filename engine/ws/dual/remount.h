// `remount`: replaces one owner's whole set of quote subscriptions at once. It works out, under
// the subscription store's lock, which counters and bits are new and which nobody holds any more,
// subscribes and unsubscribes those, and refreshes the quotes of the owner's counters, at most
// once in 15 seconds while the owner's set does not change.
//
// The four I/O operations (the stock and option quote-list fetches, the subscribe and the
// unsubscribe on the binary socket) sit behind `RemountOperations`, which the dual connection
// implements and tests fake. Their failures are logged by them; remount itself never fails.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/sub_types.h"
#include "engine/components/stock/subscription_store.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/poll.h"

namespace engine::ws::dual {

using components::stock::Counter;
using components::stock::SubscriptionEntry;
using components::stock::SubTypes;

class RemountOperations {
 public:
  virtual ~RemountOperations() = default;
  virtual runtime::Task<void> fetch_stock_list(std::vector<Counter> counters) = 0;
  virtual runtime::Task<void> fetch_option_list(std::vector<Counter> counters) = 0;
  virtual runtime::Task<void> subscribe(std::vector<SubscriptionEntry> entries) = 0;
  virtual runtime::Task<void> unsubscribe(std::vector<SubscriptionEntry> entries) = 0;
};

inline constexpr std::chrono::seconds kQuoteRefreshInterval{15};

// The dual connection's part in remounting: the per-owner refresh times under their own mutex.
class Remounter {
 public:
  Remounter(components::stock::SubscriptionStore& store, RemountOperations& operations)
      : store_(store), operations_(operations) {}

  // `owner` by value: the coroutine keeps what it uses.
  runtime::Task<void> remount(std::string owner, std::vector<Counter> counters, SubTypes sub_types);

 private:
  // True when the owner's quotes may be refreshed now (and records the refresh).
  bool take_refresh_turn(const std::string& owner);

  components::stock::SubscriptionStore& store_;
  RemountOperations& operations_;
  std::mutex refresh_mutex_;
  bool refresh_poisoned_ = false;
  std::unordered_map<std::string, runtime::Instant> last_refresh_;
};

}  // namespace engine::ws::dual
