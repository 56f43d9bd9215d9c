// `DualWs`: the process-wide pair of quote sockets, the binary quote socket and the text socket,
// with the tables the subscription machinery keeps about both. The pair is opened, closed and
// reconnected together; the failures of either socket are logged, never returned, and the
// connections' supervisors take over.
//
//   DualWs& dual = ensure_dual_ws();                        // on the engine runtime
//   co_await open_dual_ws(dual, binary_url, text_url);
//   ... ws_state_subscribe(dual, pairs), refresh_after_reconnect(dual) ...
//   co_await close_dual_ws(dual);
//
// Sharing: the two client slots are atomically swapped shared pointers, read without a lock (a
// reader keeps the client it took even when the slot is replaced). Each of the four tables has its
// own lock, held only for the work on that table and never across a wait; a holder that leaves by
// an exception poisons its table ("poison" on the next lock). Opens, closes and reconnections
// started here do not wait for each other: whoever needs them in order runs them one after the
// other (the JavaScript exports queue them, binding/ws_js.h).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/api/http/url.h"
#include "engine/app/app_info.h"
#include "engine/components/stock/subscription_store.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/poll.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/dual/remount.h"
#include "engine/ws/state/subscription_state.h"
#include "engine/ws/text/text_client.h"
#include "engine/ws/text/text_state.h"

namespace engine::ws::dual {

using components::stock::Counter;
using components::stock::SubscriptionEntry;
using components::stock::SubTypes;

// A value behind its own lock that a failing holder poisons.
template <class T>
class PoisonGuarded {
 public:
  class Locked {
   public:
    explicit Locked(PoisonGuarded& owner) : owner_(owner), lock_(owner.mutex_), at_entry_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) fault_poison();
    }
    ~Locked() {
      if (std::uncaught_exceptions() > at_entry_) owner_.poisoned_ = true;
    }
    Locked(Locked&&) = delete;
    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    PoisonGuarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int at_entry_;
  };

  Locked lock() { return Locked(*this); }

 private:
  [[noreturn]] static void fault_poison() { engine::fault("poison"); }
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// What one owner (a mounted portfolio component) has mounted; kept by the remount only.
struct Mount {
  std::vector<Counter> counters;
  SubTypes sub_types;
};
using Mounts = std::unordered_map<std::string, Mount>;

using BinaryClientPtr = std::shared_ptr<const binary::BinaryClient>;

class DualWs;

// The remount's four operations on a pair: the quote fetches on its current binary client (their
// rows merged into the stock store), the subscribe through its subscription state, and the
// release of bits nobody holds any more. Failures are dropped here: the operations log their own.
class DualRemountOperations : public RemountOperations {
 public:
  explicit DualRemountOperations(DualWs& dual) : dual_(dual) {}
  runtime::Task<void> fetch_stock_list(std::vector<Counter> counters) override;
  runtime::Task<void> fetch_option_list(std::vector<Counter> counters) override;
  runtime::Task<void> subscribe(std::vector<SubscriptionEntry> entries) override;
  runtime::Task<void> unsubscribe(std::vector<SubscriptionEntry> entries) override;

 private:
  DualWs& dual_;
};

class DualWs {
 public:
  DualWs(binary::BinaryClient binary, text::TextClientPtr text);
  DualWs(const DualWs&) = delete;
  DualWs& operator=(const DualWs&) = delete;

  BinaryClientPtr binary() const { return binary_.load(); }
  text::TextClientPtr text() const { return text_.load(); }
  void store_binary(binary::BinaryClient client);
  void store_text(text::TextClientPtr client);

  state::SubscriptionState subscription_state;
  text::TextState text_state;  // locks inside
  components::stock::SubscriptionStore subscription_store;
  PoisonGuarded<Mounts> mounts;

  // Replaces one owner's whole set of quote subscriptions (see engine/ws/dual/remount.h).
  runtime::Task<void> remount(std::string owner, std::vector<Counter> counters, SubTypes sub_types) {
    return remounter_.remount(std::move(owner), std::move(counters), sub_types);
  }

 private:
  DualRemountOperations remount_operations_{*this};
  Remounter remounter_{subscription_store, remount_operations_};
  connection::SharedSlot<const binary::BinaryClient> binary_;
  connection::SharedSlot<text::TextClient> text_;
};

// A pair of clients whose channels nobody reads: a task takes and drops every push, event and
// state of both, so that the clients keep reading their sockets and the pair, once opened,
// answers requests like any other. Must run on the engine runtime.
std::unique_ptr<DualWs> new_unattended_dual_ws(binary::SpawnedWire wire, text::StartedTextClient text);

// The process-wide pair, made on first use (concurrent first callers wait for the one creation):
// an unattended pair of a quote wire and a text client, with empty tables. `wsClient` replaces its
// clients. Never destroyed.
DualWs& ensure_dual_ws();

// The platform number of the binary socket's URL: "windows" 6, "macos" 5, "linux" 7, anything else
// and no operating-system information 3.
int binary_ws_platform(const app::AppInfo& info) noexcept;

// b with "version=2&codec=1&platform=N" appended to its query (after "&", or after "?" when it has
// none). Fails with "other" 40000: the URL parser's text, or "unknown app id" for AppKind Unknown.
api::http::Result<api::http::Url> binary_ws_url(std::string_view b, const app::AppInfo& info);

// A socket URL as log lines show it: without query and fragment, whether or not it parses.
std::string dual_ws_log_url(std::string_view url);

// Opens both sockets concurrently inside the calling task and completes once both opens ended;
// failures are logged, binary first ("fail to open binary ws: {}", "fail to open text ws: {}").
runtime::Task<void> open_dual_ws(DualWs& dual, std::string binary_url, std::string text_url);

// Empties the subscription store, the subscription state and the text state (not the mounts), then
// closes both sockets concurrently and waits for their supervisors. The clients stay in place.
runtime::Task<void> close_dual_ws(DualWs& dual);

// Asks both sockets to reconnect and returns at once: the transports are closed and the
// supervisors reopen them (with the URL sources of the last open) on the engine runtime.
void reconnect_dual_ws(DualWs& dual);

// Marks the pairs wanted and subscribes every wanted bit on the current binary client (see
// engine/ws/state/ws_state.h). False when the subscribe failed.
runtime::Task<bool> ws_state_subscribe(DualWs& dual, std::vector<SubscriptionEntry> pairs);

}  // namespace engine::ws::dual
