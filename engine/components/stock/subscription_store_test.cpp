/*
 * Tests the store first with small hand-worked cases, then against a simple model under random
 * operations, and last with several threads. The hand-worked cases check both what a call returns
 * and what the maps hold afterwards, since callers act on the returned bits. A guard from lock()
 * must end before the next call on the store from the same thread, so tests either keep one guard
 * and work through it, or use a temporary that ends with its statement.
 */
#include "engine/components/stock/subscription_store.h"

#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime/fault.h"

namespace engine::components::stock {
namespace {

// These short names stand for bits 0x1 and 0x2, so L | D is 0x3 in the cases below.
const SubTypes L = SubTypes::LIST;
const SubTypes D = SubTypes::DETAIL;

// Takes the parsed value without a check, so it is meant for texts known to parse.
Counter c(std::string_view text) { return parse_counter(text).value(); }

// Follows one counter through two owners, with one guard held for the whole test.
TEST(SubscriptionStore, InsertReportsOnlyBitsNewToTheUnion) {
  SubscriptionStore store;
  auto locked = store.lock();
  const Counter x = c("ST/HK/700");
  EXPECT_EQ(locked.insert("a", x, L), L);
  EXPECT_EQ(locked.insert("a", x, L), SubTypes{});  // second insert by the same owner
  EXPECT_EQ(locked.union_mask(x), L);
  // "b" asks for 0x3 while the union has 0x1 from "a", so 0x2 alone is reported, though both bits
  // are new to "b".
  EXPECT_EQ(locked.insert("b", x, L | D), D);
  EXPECT_EQ(locked.union_mask(x), L | D);
  // An empty mask must neither report anything nor erase what "b" already holds.
  EXPECT_EQ(locked.insert("b", x, SubTypes{}), SubTypes{});
  EXPECT_EQ(locked.owner_mask("b", x), L | D);
}

TEST(SubscriptionStore, ReleaseReportsOnlyBitsNobodyHolds) {
  SubscriptionStore store;
  auto locked = store.lock();
  const Counter x = c("ST/HK/700");
  locked.insert("a", x, L);
  locked.insert("b", x, L);
  // "b" still holds LIST, so nothing is free yet; "a" itself disappears, as this was its last
  // counter.
  EXPECT_EQ(locked.release("a", x, L), SubTypes{});
  EXPECT_EQ(locked.union_mask(x), L);
  EXPECT_FALSE(locked.has_owner("a"));
  // With the last holder gone the bit is reported, and both maps must end up empty rather than
  // keep zero entries.
  EXPECT_EQ(locked.release("b", x, L), L);
  EXPECT_EQ(locked.union_size(), 0u);
  EXPECT_EQ(locked.owner_count(), 0u);
}

TEST(SubscriptionStore, ReleaseOfUnheldBitsOrUnknownOwnerChangesNothing) {
  SubscriptionStore store;
  auto locked = store.lock();
  const Counter x = c("ST/HK/700");
  locked.insert("a", x, L);
  // The held mask 0x1 and the released 0x2 share no bit, so the entry stays as it was.
  EXPECT_EQ(locked.release("a", x, D), SubTypes{});
  EXPECT_EQ(locked.owner_mask("a", x), L);
  EXPECT_EQ(locked.release("nobody", x, L), SubTypes{});
  EXPECT_EQ(locked.release("a", c("ST/HK/1"), L), SubTypes{});
  EXPECT_EQ(locked.union_mask(x), L);
}

TEST(SubscriptionStore, ReleaseListKeepsNonZeroResultsInOrder) {
  SubscriptionStore store;
  const Counter x = c("ST/HK/700"), y = c("ST/US/AAPL"), z = c("ST/HK/5");
  const SubscriptionEntry entries[] = {{x, L | D}, {y, L}, {z, D}};
  store.add("lumo", entries);
  store.add("other", std::vector<SubscriptionEntry>{{y, L}});
  // The order differs from that of the insertion, to show that results follow the release list. y
  // is left out of them because "other" holds it too, and the first x because its mask is empty.
  const SubscriptionEntry to_release[] = {{z, D}, {y, L}, {x, SubTypes{}}, {x, D}};
  const auto freed = store.release("lumo", to_release);
  EXPECT_EQ(freed, (std::vector<SubscriptionEntry>{{z, D}, {x, D}}));
  // The temporary guard lives until the end of this statement, so the owner's remaining mask is
  // read under the lock.
  EXPECT_EQ(store.lock().owner_mask("lumo", x), L);
}

TEST(SubscriptionStore, ReplaceForANewOwnerReturnsEveryCounterWithTheWholeMask) {
  SubscriptionStore store;
  const Counter x = c("ST/HK/700"), y = c("ST/US/AAPL");
  store.add("other", std::vector<SubscriptionEntry>{{x, L}});
  const Counter counters[] = {x, y};
  // The union already has LIST for x, yet x is reported with the full 0x3: "pf" held nothing, so
  // replace takes its first branch.
  const auto changes = store.replace("pf", counters, L | D);
  EXPECT_EQ(changes.subscribe, (std::vector<SubscriptionEntry>{{x, L | D}, {y, L | D}}));
  EXPECT_TRUE(changes.unsubscribe.empty());
  EXPECT_EQ(store.lock().union_mask(x), L | D);
}

TEST(SubscriptionStore, ReplaceWithTheSameSetChangesNothing) {
  SubscriptionStore store;
  const Counter counters[] = {c("ST/HK/700"), c("ST/US/AAPL")};
  store.replace("pf", counters, L);
  // On the second call "pf" is a known owner whose held masks equal the new one, so each counter
  // is passed over.
  const auto again = store.replace("pf", counters, L);
  EXPECT_TRUE(again.subscribe.empty());
  EXPECT_TRUE(again.unsubscribe.empty());
}

TEST(SubscriptionStore, ReplaceMovesTheOwnerToExactlyTheListedCounters) {
  SubscriptionStore store;
  const Counter x = c("ST/HK/700"), y = c("ST/US/AAPL"), z = c("ST/HK/5");
  const Counter first[] = {x, y};
  store.replace("pf", first, L | D);
  store.add("other", std::vector<SubscriptionEntry>{{y, L | D}});

  const Counter second[] = {x, z};
  const auto changes = store.replace("pf", second, L);
  // x loses DETAIL (nobody else holds it); y is dropped but "other" still holds it; z is new.
  EXPECT_EQ(changes.subscribe, (std::vector<SubscriptionEntry>{{z, L}}));
  EXPECT_EQ(changes.unsubscribe, (std::vector<SubscriptionEntry>{{x, D}}));
  // Taken after the last call on the store itself; replace or add would wait for this guard
  // forever.
  auto locked = store.lock();
  EXPECT_EQ(locked.owner_mask("pf", x), L);
  EXPECT_EQ(locked.owner_mask("pf", y), SubTypes{});
  EXPECT_EQ(locked.union_mask(y), L | D);
}

// Being new to replace depends on what is held now, not on earlier use: once its last counter is
// released, "pf" is treated like an owner never seen.
TEST(SubscriptionStore, AnOwnerReleasedToNothingStartsOverOnReplace) {
  SubscriptionStore store;
  const Counter x = c("ST/HK/700");
  store.add("pf", std::vector<SubscriptionEntry>{{x, L}});
  store.release("pf", std::vector<SubscriptionEntry>{{x, L}});
  EXPECT_FALSE(store.lock().has_owner("pf"));
  store.add("other", std::vector<SubscriptionEntry>{{x, L}});
  const Counter counters[] = {x};
  EXPECT_EQ(store.replace("pf", counters, L).subscribe, (std::vector<SubscriptionEntry>{{x, L}}));
}

TEST(SubscriptionStore, ReplaceForANewOwnerListsEveryCounterWithTheWholeMask) {
  const Counter x = c("ST/HK/700"), y = c("ST/US/AAPL");
  // x is listed twice on purpose: for a new owner each listing gives its own result entry, without
  // merging duplicates.
  const Counter counters[] = {x, y, x};
  struct Case {
    const char* name;
    SubTypes mask;
  };
  for (const auto& [name, mask] : {Case{"list", L}, Case{"list and detail", L | D}, Case{"empty", SubTypes{}}}) {
    SubscriptionStore store;
    store.add("other", std::vector<SubscriptionEntry>{{x, L}});
    const auto changes = store.replace("pf", counters, mask);
    EXPECT_EQ(changes.subscribe, (std::vector<SubscriptionEntry>{{x, mask}, {y, mask}, {x, mask}})) << name;
    EXPECT_TRUE(changes.unsubscribe.empty()) << name;
    auto locked = store.lock();
    EXPECT_EQ(locked.owner_mask("pf", y), mask) << name;
    // "other" keeps LIST on x whatever mask "pf" brings, so the union is never below 0x1 here.
    EXPECT_EQ(locked.union_mask(x), L | mask) << name;
    // An empty mask leaves the owner holding nothing.
    EXPECT_EQ(locked.has_owner("pf"), !mask.empty()) << name;
  }
}

TEST(SubscriptionStore, ClearEmptiesBothMaps) {
  SubscriptionStore store;
  store.add("a", std::vector<SubscriptionEntry>{{c("ST/HK/700"), L}});
  store.clear();
  auto locked = store.lock();
  EXPECT_EQ(locked.owner_count(), 0u);
  EXPECT_EQ(locked.union_size(), 0u);
}

TEST(SubscriptionStore, AHolderLeavingByAnExceptionPoisonsTheStore) {
  SubscriptionStore store;
  try {
    auto locked = store.lock();
    // Unwinding destroys the guard while one more exception is in flight than when it was made,
    // and that is what sets the poison flag.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(store.lock(), engine::Fault);
  try {
    // clear() takes the lock like every other operation, so it meets the same fault; the handler
    // compares its text.
    store.clear();
  } catch (const engine::Fault& f) {
    EXPECT_STREQ(f.what(), "poison");
  }
}

// A plain model of the store: per owner and counter a mask. After every step the store's union
// must equal the OR of the owners' masks, and the returned bits must be exactly what the union
// gained or lost.
class Model {
 public:
  std::map<std::string, std::map<std::string, std::uint16_t>> owners;

  // Computed anew from the owners at each call. The model stores no union, so it cannot go wrong
  // in the way a stored one could.
  std::uint16_t union_of(const std::string& counter) const {
    std::uint16_t out = 0;
    for (const auto& [_, masks] : owners) {
      auto it = masks.find(counter);
      if (it != masks.end()) out |= it->second;
    }
    return out;
  }
  // A zero mask removes the entry and then an owner left without any. Indexing may first create an
  // empty owner, which the next line removes again, so owners.size() can be compared with
  // owner_count().
  void set(const std::string& owner, const std::string& counter, std::uint16_t mask) {
    if (mask == 0) {
      owners[owner].erase(counter);
      if (owners[owner].empty()) owners.erase(owner);
    } else {
      owners[owner][counter] = mask;
    }
  }
  // Uses find rather than indexing, so asking about an unknown owner does not create it.
  std::uint16_t get(const std::string& owner, const std::string& counter) const {
    auto o = owners.find(owner);
    if (o == owners.end()) return 0;
    auto it = o->second.find(counter);
    return it == o->second.end() ? 0 : it->second;
  }
};

TEST(SubscriptionStore, AgreesWithAModelUnderRandomOperations) {
  // The fixed seed makes a failing step come up again in the next run with the same standard
  // library.
  std::mt19937 rng(20240611);
  const std::vector<std::string> owners = {"lumo", "pf-1", "pf-2", "pf-3"};
  std::vector<std::string> counters;
  for (int i = 0; i < 12; ++i) counters.push_back(fmt::format("ST/HK/{}", i));
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  // 0x20f keeps five of the ten bits: the lowest four and the highest. With 32 possible masks,
  // overlaps between owners are frequent and an empty mask comes up about once in 32 steps.
  auto any_mask = [&] { return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 0x3ff)(rng) & 0x20f); };

  SubscriptionStore store;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::string owner = pick(owners);
    const std::string counter = pick(counters);
    const std::uint16_t mask = any_mask();
    // Four in ten steps insert, four release and two replace.
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 4) {
      const std::uint16_t before = model.union_of(counter);
      model.set(owner, counter, model.get(owner, counter) | mask);
      // The expected result is the difference between the model's unions before and after: from
      // 0x1 to 0x5 it is 0x4.
      const std::uint16_t gained = model.union_of(counter) & ~before;
      ASSERT_EQ(store.lock().insert(owner, c(counter), SubTypes::from_bits(mask)).bits(), gained);
    } else if (op < 8) {
      const std::uint16_t before = model.union_of(counter);
      model.set(owner, counter, model.get(owner, counter) & ~mask);
      const std::uint16_t lost = before & ~model.union_of(counter);
      ASSERT_EQ(store.lock().release(owner, c(counter), SubTypes::from_bits(mask)).bits(), lost);
    } else {
      // Replace: the owner moves to a random subset of counters with one mask.
      std::vector<Counter> listed;
      std::set<std::string> chosen;
      for (const auto& name : counters) {
        // Picks about four of the twelve counters. The list may also be empty, and then the owner
        // gives up everything it holds.
        if (rng() % 3 == 0) {
          listed.push_back(c(name));
          chosen.insert(name);
        }
      }
      std::map<std::string, std::uint16_t> before;
      for (const auto& name : counters) before[name] = model.union_of(name);
      // Counters outside the list are set to zero, which in the model drops them.
      for (const auto& name : counters) model.set(owner, name, chosen.count(name) ? mask : 0);
      const auto changes = store.replace(owner, listed, SubTypes::from_bits(mask));
      // Bits are gathered per counter. A counter without a report reads as 0 below, because
      // indexing a map creates a zero value.
      std::map<std::string, std::uint16_t> subscribed, unsubscribed;
      for (const auto& e : changes.subscribe) subscribed[std::string(e.counter.text())] |= e.sub_types.bits();
      for (const auto& e : changes.unsubscribe) unsubscribed[std::string(e.counter.text())] |= e.sub_types.bits();
      for (const auto& name : counters) {
        const std::uint16_t after = model.union_of(name);
        // Whatever was lost must be reported; a report never names bits still held.
        ASSERT_EQ(unsubscribed[name], before[name] & ~after) << name;
        // The subscribe list is not compared for equality, because a new owner also reports bits
        // that others held before. With 0x1 before and 0x3 after, both 0x2 and 0x3 are accepted.
        ASSERT_EQ(subscribed[name] & ~after, 0) << name;
        ASSERT_EQ(subscribed[name] & unsubscribed[name], 0) << name;
        // Reported bits and bits kept from before must together give the whole union; a gained bit
        // that was not reported fails here.
        ASSERT_EQ(subscribed[name] | (before[name] & after), after) << name;
      }
    }
    // Ends with each step, before the next one locks the store again.
    auto locked = store.lock();
    // Counting the counters with a non-zero union shows that the store keeps no leftover zero
    // masks, which union_mask alone could not tell from missing entries.
    std::size_t union_entries = 0;
    for (const auto& name : counters) {
      const std::uint16_t expected = model.union_of(name);
      ASSERT_EQ(locked.union_mask(c(name)).bits(), expected) << "step " << step << " " << name;
      if (expected != 0) ++union_entries;
      for (const auto& o : owners) ASSERT_EQ(locked.owner_mask(o, c(name)).bits(), model.get(o, name));
    }
    ASSERT_EQ(locked.union_size(), union_entries);
    ASSERT_EQ(locked.owner_count(), model.owners.size());
  }
}

// Each thread works for its own owner, but all share the same eight counters, so their changes
// meet in the union.
TEST(SubscriptionStore, ConcurrentOwnersKeepTheUnionExact) {
  SubscriptionStore store;
  std::vector<Counter> counters;
  for (int i = 0; i < 8; ++i) counters.push_back(c(fmt::format("ST/US/T{}", i)));
  const std::vector<std::string> owners = {"lumo", "pf-1", "pf-2", "pf-3"};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < owners.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; each
    // thread also has its own generator, as sharing one would be a data race.
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      for (int step = 0; step < 2000; ++step) {
        const SubscriptionEntry entry{counters[rng() % counters.size()], SubTypes::from_bits(static_cast<std::uint16_t>(rng() & 0x3ff))};
        // Half the steps add, one in sixteen replaces and the rest release.
        if (rng() % 2) {
          store.add(owners[t], std::span(&entry, 1));
        } else if (rng() % 8 == 0) {
          // Takes the first 0 to 7 counters, so a replace may also empty the owner.
          store.replace(owners[t], std::span(counters).first(rng() % counters.size()), entry.sub_types);
        } else {
          store.release(owners[t], std::span(&entry, 1));
        }
      }
    });
  }
  // All threads must finish before the guard below is taken: joining while holding it would block
  // those still waiting for the lock.
  for (auto& t : threads) t.join();
  auto locked = store.lock();
  for (const Counter& counter : counters) {
    SubTypes expected;
    // The union is rebuilt from the owners' final masks, so the check does not depend on how the
    // threads interleaved.
    for (const auto& o : owners) expected |= locked.owner_mask(o, counter);
    EXPECT_EQ(locked.union_mask(counter), expected) << counter.text();
  }
}

}  // namespace
}  // namespace engine::components::stock
