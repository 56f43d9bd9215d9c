/*
 * Moves subscription bits between the masks as requests are asked, answered, rejected or dropped.
 * Plain notes are a single locked update, while a subscribe marks its bits, releases the lock for
 * the exchange, and then checks the masks again before confirming anything. A quote request goes
 * through an `AskedSubscriptions`, which carries the send turn and the ask's number from
 * `ws_state_ask` to `ws_state_note_asked`; its destructor closes an ask that was never noted.
 */
#include "engine/ws/state/ws_state.h"

#include <utility>

#include "engine/api/http/error.h"
#include "engine/log/log.h"

namespace engine::ws::state {
namespace {

constexpr std::string_view log_target = "engine::ws::state";

// Leaves `unsubscribing` alone: with L leaving, adding L gives L both subscribed and leaving,
// until the unsubscribe's confirmation clears the latter.
void add_locked(SubscriptionState::Locked& locked, std::span<const SubscriptionEntry> pairs) {
  for (const SubscriptionEntry& p : pairs) {
    auto& masks = locked.entry_or_default(p.counter);
    masks.subscribed |= p.sub_types;
    masks.wanted = masks.wanted.without(p.sub_types);
  }
}

// Leaves `subscribed` alone, so a bit can be subscribed and wanted at once; it is then sent again
// by the next subscribe.
void want_locked(SubscriptionState::Locked& locked, std::span<const SubscriptionEntry> pairs) {
  for (const SubscriptionEntry& p : pairs) {
    auto& masks = locked.entry_or_default(p.counter);
    masks.wanted |= p.sub_types;
    masks.unsubscribing = masks.unsubscribing.without(p.sub_types);
  }
}

// A quote request's answer: over the binary socket the gateway subscribed the bits, else they
// stay wanted.
void note_locked(SubscriptionState::Locked& locked, std::span<const SubscriptionEntry> pairs, bool served) {
  if (served) {
    add_locked(locked, pairs);
  } else {
    want_locked(locked, pairs);
  }
}

}  // namespace

// A null `state_` marks an object with no ask to close. Clearing it in the source leaves exactly
// one owner, so the ask is closed once.
AskedSubscriptions::AskedSubscriptions(AskedSubscriptions&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), ask_(other.ask_), turn_(std::move(other.turn_)) {}

AskedSubscriptions& AskedSubscriptions::operator=(AskedSubscriptions&& other) noexcept {
  if (this != &other) {
    // The ask held so far moves into `dropped`, whose destructor closes it at the end of this
    // block; overwriting the members directly would leave it open in the state.
    AskedSubscriptions dropped(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
    ask_ = other.ask_;
    turn_ = std::move(other.turn_);
  }
  return *this;
}

// Closes the ask without touching any mask. The state must outlive this object, which reaches it
// through a plain pointer.
AskedSubscriptions::~AskedSubscriptions() {
  if (!state_) return;
  auto locked = state_->lock();
  (void)locked.close_ask(ask_);
}

runtime::Task<AskedSubscriptions> ws_state_ask(SubscriptionState& state, std::vector<SubscriptionEntry> pairs) {
  AskedSubscriptions asked;
  asked.turn_ = co_await state.send_turn();
  auto locked = state.lock();
  asked.ask_ = locked.open_ask(pairs);
  // Set last: if locking or opening the ask throws, the object still has no state and its
  // destructor does nothing.
  asked.state_ = &state;
  co_return asked;
}

void ws_state_note_asked(AskedSubscriptions asked, std::span<const SubscriptionEntry> pairs, bool served) {
  // Taking the pointer out disarms the destructor of `asked`, since the ask is closed below.
  SubscriptionState* state = std::exchange(asked.state_, nullptr);
  if (!state) return;
  auto locked = state->lock();
  // Closing and noting share one holding of the lock. A release that came between them would find
  // no open ask to take its bits from, and the note would bring them back.
  const SubscriptionState::Asked still = locked.close_ask(asked.ask_);
  std::vector<SubscriptionEntry> noted;
  noted.reserve(pairs.size());
  for (const SubscriptionEntry& p : pairs) {
    auto it = still.find(p.counter);
    // If L|D was asked and a release took D, the ask still holds L and only L is noted. A counter
    // missing from the ask, as after a clear, yields no bits.
    const SubTypes bits = it == still.end() ? SubTypes() : p.sub_types & it->second;
    if (!bits.empty()) noted.push_back(SubscriptionEntry{p.counter, bits});
  }
  note_locked(locked, noted, served);
}

void ws_state_add(SubscriptionState& state, std::span<const SubscriptionEntry> pairs) {
  auto locked = state.lock();
  add_locked(locked, pairs);
}

void ws_state_note_requests(SubscriptionState& state, std::span<const SubscriptionEntry> pairs, bool served) {
  auto locked = state.lock();
  note_locked(locked, pairs, served);
}

std::vector<SubscriptionEntry> ws_state_snapshot(SubscriptionState& state) {
  std::vector<SubscriptionEntry> out;
  auto locked = state.lock();
  out.reserve(locked.subscriptions().size());
  for (const auto& [counter, masks] : locked.subscriptions()) {
    // Bits that are only leaving are left out, so a resubscription built from this list does not
    // revive them.
    const auto all = masks.subscribed | masks.wanted;
    if (!all.empty()) out.push_back(SubscriptionEntry{counter, all});
  }
  return out;
}

void ws_state_clear(SubscriptionState& state) {
  auto locked = state.lock();
  locked.clear();
}

runtime::Task<bool> ws_state_subscribe(SubscriptionState& state, SubscribeRequest subscribe,
                                       std::vector<SubscriptionEntry> pairs) {
  SendTurn turn = co_await state.send_turn();
  std::vector<SubscriptionEntry> request;
  {
    auto locked = state.lock();
    want_locked(locked, pairs);
    // Scans the whole map rather than `pairs`, which picks up bits left wanted by a failed
    // subscribe or an unserved quote request.
    for (const auto& [counter, masks] : locked.subscriptions()) {
      if (!masks.wanted.empty()) request.push_back(SubscriptionEntry{counter, masks.wanted});
    }
  }
  if (request.empty()) co_return true;

  // `request` is copied into the call because the confirmation below still needs it; the turn is
  // handed over for good.
  auto answer = co_await subscribe(request, std::move(turn));
  if (!answer) {
    LOG_ERROR(log_target, "fail to subscribe: {}", api::http::api_error_display(answer.error()));
    co_return false;
  }
  auto locked = state.lock();
  // Only bits still wanted become subscribed: a bit released while the request was out (now
  // leaving, or its entry gone with a close) must not come back with the next resubscription.
  for (const SubscriptionEntry& sent : request) {
    SubscriptionMasks* masks = locked.entry(sent.counter);
    if (!masks) continue;
    // If L|D was sent and D was released meanwhile, only L is still wanted, so only L is
    // confirmed.
    const SubTypes confirmed = sent.sub_types & masks->wanted;
    masks->subscribed |= confirmed;
    masks->wanted = masks->wanted.without(confirmed);
  }
  // Must follow the loop above, which confirms every sent bit still wanted, rejected ones
  // included. Both loops run under one lock, so nobody sees a rejected bit as subscribed. An entry
  // emptied here stays in the map, and the snapshot skips it.
  for (const SubscriptionEntry& rejected : *answer) {
    SubscriptionMasks* masks = locked.entry(rejected.counter);
    if (!masks) continue;
    masks->subscribed = masks->subscribed.without(rejected.sub_types);
    masks->wanted = masks->wanted.without(rejected.sub_types);
    masks->unsubscribing = masks->unsubscribing.without(rejected.sub_types);
  }
  co_return true;
}

}  // namespace engine::ws::state
