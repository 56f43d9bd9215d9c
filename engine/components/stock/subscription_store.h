// `SubscriptionStore`: which sub types of which counters each owner wants (the quote exports and
// the JavaScript subscribe calls share the owner "lumo"; each mounted portfolio component has its
// own key), and their union. It answers which bits of a request nobody held yet and which bits of
// a release nobody else still holds, so that only those go to the binary socket. It does no I/O.
//
// Invariants: for every counter, the union mask is the OR of the masks all owners hold for it; no
// owner keeps a zero mask, no owner is kept without counters, and the union keeps no zero mask.
//
// One mutex guards both maps; every operation holds it for its whole run and never waits while
// holding it. A holder that leaves by an exception poisons the store: every later lock is a fault
// ("poison").
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/sub_types.h"

namespace engine::components::stock {

struct SubscriptionChanges {
  std::vector<SubscriptionEntry> subscribe;
  std::vector<SubscriptionEntry> unsubscribe;
};

class SubscriptionStore {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using CounterMasks = std::unordered_map<Counter, SubTypes>;
  using OwnerMap = std::unordered_map<std::string, CounterMasks, TextHash, std::equal_to<>>;

 public:
  // The store held under its lock; the lock is released when this guard ends.
  class Locked {
   public:
    Locked(Locked&&) = delete;
    ~Locked();

    // ORs `mask` into the owner's entry and the union; returns the bits that were new to the
    // union (zero when none).
    SubTypes insert(std::string_view owner, const Counter& counter, SubTypes mask);
    // Clears `mask` from the owner's entry (dropping the entry, and the owner, when nothing is
    // left); returns the released bits that no owner holds any more, which also leave the union.
    SubTypes release(std::string_view owner, const Counter& counter, SubTypes mask);
    // `release` for each entry with a non-empty mask, in list order; keeps the (counter, bits)
    // pairs whose bits are not zero.
    std::vector<SubscriptionEntry> release_entries(std::string_view owner,
                                                   std::span<const SubscriptionEntry> entries);

    SubTypes owner_mask(std::string_view owner, const Counter& counter) const;
    SubTypes union_mask(const Counter& counter) const;
    bool has_owner(std::string_view owner) const;
    std::size_t owner_count() const { return store_.owners_.size(); }
    std::size_t union_size() const { return store_.union_.size(); }

   private:
    friend class SubscriptionStore;
    explicit Locked(SubscriptionStore& store);

    SubscriptionStore& store_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  SubscriptionStore() = default;
  SubscriptionStore(const SubscriptionStore&) = delete;
  SubscriptionStore& operator=(const SubscriptionStore&) = delete;

  // Faults with "poison" when an earlier holder left by an exception.
  Locked lock();

  // Inserts every entry with a non-zero mask, in list order; the results are not needed.
  void add(std::string_view owner, std::span<const SubscriptionEntry> entries);
  // Release of a list under one holding of the lock; see `Locked::release_entries`.
  std::vector<SubscriptionEntry> release(std::string_view owner,
                                         std::span<const SubscriptionEntry> entries);
  // The owner's counters become exactly `counters`, each with `mask`; returns what to subscribe
  // and what to unsubscribe. An owner that held nothing gets every listed counter with the whole
  // mask in the subscribe list, even when other owners already hold it.
  SubscriptionChanges replace(std::string_view owner, std::span<const Counter> counters, SubTypes mask);
  // Empties both maps (the dual connection closed).
  void clear();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  OwnerMap owners_;
  CounterMasks union_;
};

}  // namespace engine::components::stock
