// `SubscriptionState`: which sub types of which counters the quote gateway holds on the binary
// socket (`subscribed`), which the engine still wants (`wanted`) and which are being taken back
// (`unsubscribing`). One instance belongs to the dual connection.
//
// One mutex guards the map; a holder that leaves by an exception poisons it: every later lock is
// a fault ("poison"). Nobody holds it across a wait.
//
// The send turn orders what the gateway gets. The socket keeps requests in the order they were
// queued, but a request may wait (for the socket to become ready after a reconnection, for its
// task's turn on another thread) between the moment its bits were read or marked here and the
// moment it is queued. Every subscribe or unsubscribe request built from this state, and the
// resubscription after a reconnection, therefore takes the turn before it reads or marks the bits
// and lets go of it once its request is queued: requests reach the gateway in the order of the
// decisions they carry, so a release decided after a (re)subscription is never overtaken by it.
// A quote request that carries sub types (the gateway subscribes them as it answers) takes the
// turn too, and leaves its pairs here as asked until its answer is noted: a release decided in
// between takes its bits out of the ask, so the answer cannot mark them subscribed again.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/sub_types.h"
#include "engine/runtime/async_mutex.h"

namespace engine::ws::state {

using components::stock::Counter;
using components::stock::SubscriptionEntry;
using components::stock::SubTypes;

// Held from reading or marking the bits until the request that carries them is queued.
using SendTurn = runtime::AsyncMutex::Guard;

struct SubscriptionMasks {
  SubTypes subscribed;
  SubTypes wanted;
  SubTypes unsubscribing;
  friend bool operator==(const SubscriptionMasks&, const SubscriptionMasks&) = default;
};

class SubscriptionState {
 public:
  using Map = std::unordered_map<Counter, SubscriptionMasks>;
  using Asked = std::unordered_map<Counter, SubTypes>;

  class Locked {
   public:
    Locked(Locked&&) = delete;
    ~Locked();

    SubscriptionMasks* entry(const Counter& counter);
    // A missing entry is created with all three masks empty.
    SubscriptionMasks& entry_or_default(const Counter& counter) { return state_.subscriptions_[counter]; }
    void remove(const Counter& counter) { state_.subscriptions_.erase(counter); }
    // Empties the map and every open ask.
    void clear();
    const Map& subscriptions() const { return state_.subscriptions_; }

    // Records the pairs of a quote request on its way out; the number names the ask.
    std::uint64_t open_ask(std::span<const SubscriptionEntry> pairs);
    // The ask's bits that no release took out since it was opened, by counter; the ask is closed.
    // An unknown (already closed) ask gives nothing.
    Asked close_ask(std::uint64_t ask);
    // A release of these bits: they leave every open ask.
    void release_asked(const Counter& counter, SubTypes bits);

   private:
    friend class SubscriptionState;
    explicit Locked(SubscriptionState& state);
    SubscriptionState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  SubscriptionState() = default;
  SubscriptionState(const SubscriptionState&) = delete;
  SubscriptionState& operator=(const SubscriptionState&) = delete;

  // Faults with "poison" when an earlier holder left by an exception.
  Locked lock();

  // Completes once every earlier holder of the send turn has let go of it.
  runtime::Task<SendTurn> send_turn() { return send_order_.lock(); }

 private:
  runtime::AsyncMutex send_order_;
  std::mutex mutex_;
  bool poisoned_ = false;
  Map subscriptions_;
  std::unordered_map<std::uint64_t, Asked> asks_;
  std::uint64_t next_ask_ = 0;
};

}  // namespace engine::ws::state
