// The caching layer: an in-memory map in front of the inner store, with a key filter that decides
// which keys reach the inner store at all (a rejected key lives in this cache only).
//
// Reads: a cached entry (a value, or the remembered absence of one) answers without asking the
// inner store; a miss asks the inner store once and remembers what it said.
//
// Ordering rules (why the layer is more than a map):
// - `set`, `remove` and `clear` run one at a time, in the order they arrived, each together with
//   its inner operation, so the cache and the backing file always end in the same state: two
//   overlapping writers cannot leave the cache holding one value and the file another.
// - A `get` that missed and is still waiting for the inner store when a `remove` or `clear` of the
//   store completes never records what it read (a generation counter tells): a value removed or
//   cleared (the tokens at logout) cannot come back into the cache through a read that raced it.
//   Such a read yields nothing unless a later `set` gave the key a value meanwhile.
// The entries' lock is never held across an await.
#pragma once

#include <memory>
#include <string_view>

#include "engine/api/session/store.h"

namespace engine::api::session {

// True: the key goes to the inner store; false: the key lives in the cache only.
using KeyFilter = bool (*)(std::string_view key);

// The filter of the in-memory store: every key.
bool accept_all_keys(std::string_view key) noexcept;

class Cache final : public SessionStore {
 public:
  Cache(KeyFilter filter, std::unique_ptr<SessionStore> inner);
  ~Cache() override;

  std::string debug() const override;
  StoreTask<std::optional<std::string>> get(std::string key) override;
  // Ready for a cached entry (value or remembered absence) and for a key the filter keeps here.
  ReadyValue get_ready(std::string_view key) override;
  // Reaches the inner store unless the key is rejected or the cache already holds this value; the
  // cache takes the value whatever the inner store made of it.
  StoreTask<void> set(std::string key, std::string value) override;
  // The entry goes (no absence is remembered), so the next `get` asks the inner store again.
  StoreTask<void> remove(std::string key) override;
  // Clears the inner store (whatever the filter), then every entry.
  StoreTask<void> clear() override;

 private:
  struct State;
  KeyFilter filter_;
  std::unique_ptr<SessionStore> inner_;
  std::unique_ptr<State> state_;
};

}  // namespace engine::api::session
