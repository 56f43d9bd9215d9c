/*
 * Keeps a mask per owner and counter plus a stored union, and works out which bits each change
 * adds to or removes from that union. Every operation runs through a Locked guard, whose insert
 * and release are where masks are changed one counter at a time. The list operations take one
 * guard and call these two repeatedly, so other threads see a list applied whole or not at all.
 * Both update the owner's mask first and the union after it.
 */
#include "engine/components/stock/subscription_store.h"

#include <exception>

#include "engine/runtime/fault.h"

namespace engine::components::stock {

// The poison flag is read once the mutex is held, since other holders write it under the same
// mutex. The mutex is given back before the fault is raised, so raising it does not run under the
// lock.
SubscriptionStore::Locked::Locked(SubscriptionStore& store)
    : store_(store), lock_(store.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (store_.poisoned_) {
    lock_.unlock();
    engine::fault("poison");
  }
}

// Comparing counts, rather than testing for any exception, lets a guard created during an
// unwinding that is already under way end normally. The flag is written before the member lock_ is
// destroyed, so still under the mutex.
SubscriptionStore::Locked::~Locked() {
  // Leaving by an exception may have left the maps half updated.
  if (std::uncaught_exceptions() > exceptions_at_entry_) store_.poisoned_ = true;
}

// The guard is built directly in the caller's variable, which is why this works although its move
// constructor is deleted.
SubscriptionStore::Locked SubscriptionStore::lock() { return Locked(*this); }

SubTypes SubscriptionStore::Locked::insert(std::string_view owner, const Counter& counter, SubTypes mask) {
  // A zero mask would leave zero entries behind and break the invariants; it changes nothing.
  if (mask.empty()) return {};
  // The lookup takes the string_view as it is; a std::string is built just for a new owner.
  auto owner_it = store_.owners_.find(owner);
  if (owner_it == store_.owners_.end()) owner_it = store_.owners_.emplace(std::string(owner), CounterMasks{}).first;

  SubTypes added = mask;
  // try_emplace leaves an existing mask alone, so the old value is still there to compare with.
  // With 0x1 held and 0x3 asked, added is 0x2; it must be computed before the OR below.
  auto [entry, fresh] = owner_it->second.try_emplace(counter, mask);
  if (!fresh) {
    added = mask.without(entry->second);
    if (added.empty()) return {};
    entry->second |= mask;
  }

  // Bits new to this owner may already be in the union through another one. If the union has 0x1
  // and added is 0x3, the result is 0x2.
  auto [all, fresh_union] = store_.union_.try_emplace(counter, added);
  if (fresh_union) return added;
  const SubTypes news = added.without(all->second);
  if (news.empty()) return {};
  all->second |= added;
  return news;
}

// The owner's own claim is cleared before the other owners are searched; otherwise its old mask
// would make every released bit look still held. What it keeps has no bits in common with what it
// released, so finding it again in the search does no harm.
SubTypes SubscriptionStore::Locked::release(std::string_view owner, const Counter& counter, SubTypes mask) {
  auto owner_it = store_.owners_.find(owner);
  if (owner_it == store_.owners_.end()) return {};
  auto entry = owner_it->second.find(counter);
  if (entry == owner_it->second.end()) return {};

  const SubTypes held = entry->second;
  SubTypes released = held & mask;
  if (!held.without(mask).empty()) {
    entry->second = held.without(mask);
  } else {
    owner_it->second.erase(entry);
    if (owner_it->second.empty()) store_.owners_.erase(owner_it);
  }
  if (released.empty()) return {};

  // Each owner still holding the counter takes its bits out of the result. The union is touched
  // only if some bits survive all owners.
  for (const auto& [other, masks] : store_.owners_) {
    auto it = masks.find(counter);
    if (it == masks.end()) continue;
    released = released.without(it->second);
    if (released.empty()) return {};
  }

  auto all = store_.union_.find(counter);
  if (all != store_.union_.end()) {
    const SubTypes rest = all->second.without(released);
    if (rest.empty()) {
      store_.union_.erase(all);
    } else {
      all->second = rest;
    }
  }
  return released;
}

// Entries are applied one after another, so a counter listed twice with the same mask reports its
// bits at most once.
std::vector<SubscriptionEntry> SubscriptionStore::Locked::release_entries(
    std::string_view owner, std::span<const SubscriptionEntry> entries) {
  std::vector<SubscriptionEntry> out;
  for (const auto& entry : entries) {
    if (entry.sub_types.empty()) continue;
    const SubTypes freed = release(owner, entry.counter, entry.sub_types);
    if (!freed.empty()) out.push_back({entry.counter, freed});
  }
  return out;
}

SubTypes SubscriptionStore::Locked::owner_mask(std::string_view owner, const Counter& counter) const {
  auto owner_it = store_.owners_.find(owner);
  if (owner_it == store_.owners_.end()) return {};
  auto it = owner_it->second.find(counter);
  return it == owner_it->second.end() ? SubTypes{} : it->second;
}

SubTypes SubscriptionStore::Locked::union_mask(const Counter& counter) const {
  auto it = store_.union_.find(counter);
  return it == store_.union_.end() ? SubTypes{} : it->second;
}

bool SubscriptionStore::Locked::has_owner(std::string_view owner) const {
  return store_.owners_.find(owner) != store_.owners_.end();
}

void SubscriptionStore::add(std::string_view owner, std::span<const SubscriptionEntry> entries) {
  Locked locked = lock();
  for (const auto& entry : entries) {
    if (!entry.sub_types.empty()) locked.insert(owner, entry.counter, entry.sub_types);
  }
}

std::vector<SubscriptionEntry> SubscriptionStore::release(std::string_view owner,
                                                          std::span<const SubscriptionEntry> entries) {
  Locked locked = lock();
  return locked.release_entries(owner, entries);
}

// Works through its own guard and must not call add, release or clear of the store: they lock the
// same mutex, which is not recursive.
SubscriptionChanges SubscriptionStore::replace(std::string_view owner, std::span<const Counter> counters,
                                               SubTypes mask) {
  SubscriptionChanges out;
  Locked locked = lock();

  auto owner_it = owners_.find(owner);
  if (owner_it == owners_.end()) {
    // Nothing held yet: the whole mask of every listed counter goes out, whatever the union
    // already had, so the caller's subscription state learns of each one; an empty mask too,
    // though it leaves nothing held.
    for (const Counter& counter : counters) {
      locked.insert(owner, counter, mask);
      out.subscribe.push_back({counter, mask});
    }
    return out;
  }

  // A copy, because insert and release change the owner's map during the loop, and release may
  // drop the owner altogether.
  CounterMasks old = owner_it->second;
  for (const Counter& counter : counters) {
    auto it = old.find(counter);
    if (it == old.end()) {
      const SubTypes added = locked.insert(owner, counter, mask);
      if (!added.empty()) out.subscribe.push_back({counter, added});
      continue;
    }
    const SubTypes held = it->second;
    // Counters found in the list leave the copy, so what remains after the loop is what the owner
    // must give up. A counter listed again is no longer in the copy and goes to insert, which
    // finds its bits already held and reports nothing.
    old.erase(it);
    if (held == mask) continue;
    // Going from 0x1 to 0x2, more is 0x2 and less is 0x1; the counter can then appear in both
    // result lists with different bits.
    if (const SubTypes more = mask.without(held); !more.empty()) {
      const SubTypes added = locked.insert(owner, counter, more);
      if (!added.empty()) out.subscribe.push_back({counter, added});
    }
    if (const SubTypes less = held.without(mask); !less.empty()) {
      const SubTypes freed = locked.release(owner, counter, less);
      if (!freed.empty()) out.unsubscribe.push_back({counter, freed});
    }
  }
  for (const auto& [counter, held] : old) {
    const SubTypes freed = locked.release(owner, counter, held);
    if (!freed.empty()) out.unsubscribe.push_back({counter, freed});
  }
  return out;
}

// Clearing does not lift the poison: on a poisoned store lock() faults before the maps are
// reached.
void SubscriptionStore::clear() {
  Locked locked = lock();
  owners_.clear();
  union_.clear();
}

}  // namespace engine::components::stock
