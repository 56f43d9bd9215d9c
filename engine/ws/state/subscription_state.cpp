#include "engine/ws/state/subscription_state.h"

#include <exception>

#include "engine/runtime/fault.h"

namespace engine::ws::state {

SubscriptionState::Locked::Locked(SubscriptionState& state)
    : state_(state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (state_.poisoned_) engine::fault("poison");
}

SubscriptionState::Locked::~Locked() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) state_.poisoned_ = true;
}

SubscriptionMasks* SubscriptionState::Locked::entry(const Counter& counter) {
  auto it = state_.subscriptions_.find(counter);
  return it == state_.subscriptions_.end() ? nullptr : &it->second;
}

SubscriptionState::Locked SubscriptionState::lock() { return Locked(*this); }

}  // namespace engine::ws::state
