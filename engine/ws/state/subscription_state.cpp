/*
 * Gives access to the subscription masks and the open asks through an object that holds the mutex
 * for its lifetime. An ask records counters with their bits, can lose bits while open, and yields
 * what is left when closed.
 */
#include "engine/ws/state/subscription_state.h"

#include <exception>

#include "engine/runtime/fault.h"

namespace engine::ws::state {

SubscriptionState::Locked::Locked(SubscriptionState& state)
    : state_(state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (state_.poisoned_) engine::fault("poison");
}

SubscriptionState::Locked::~Locked() {
  // Comparing with the count at entry means a lock taken during unwinding does not poison the
  // state unless a further exception leaves its scope.
  if (std::uncaught_exceptions() > exceptions_at_entry_) state_.poisoned_ = true;
}

SubscriptionMasks* SubscriptionState::Locked::entry(const Counter& counter) {
  auto it = state_.subscriptions_.find(counter);
  return it == state_.subscriptions_.end() ? nullptr : &it->second;
}

void SubscriptionState::Locked::clear() {
  state_.subscriptions_.clear();
  // The ask counter is kept, so closing an ask from before the clear finds nothing instead of a
  // newer one.
  state_.asks_.clear();
}

std::uint64_t SubscriptionState::Locked::open_ask(std::span<const SubscriptionEntry> pairs) {
  const std::uint64_t ask = ++state_.next_ask_;
  Asked& asked = state_.asks_[ask];
  // Repeated counters merge: 0x1 and 0x2 become 0x3.
  for (const SubscriptionEntry& p : pairs) asked[p.counter] |= p.sub_types;
  return ask;
}

SubscriptionState::Asked SubscriptionState::Locked::close_ask(std::uint64_t ask) {
  auto it = state_.asks_.find(ask);
  if (it == state_.asks_.end()) return {};
  Asked asked = std::move(it->second);
  state_.asks_.erase(it);
  return asked;
}

void SubscriptionState::Locked::release_asked(const Counter& counter, SubTypes bits) {
  for (auto& [ask, asked] : state_.asks_) {
    auto it = asked.find(counter);
    if (it != asked.end()) it->second = it->second.without(bits);
  }
}

SubscriptionState::Locked SubscriptionState::lock() { return Locked(*this); }

}  // namespace engine::ws::state
