#include "engine/helper/tls/message.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace engine::helper::tls {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const HeaderMap& map) { return Pairs(map.begin(), map.end()); }

HeaderMap three() {
  HeaderMap map;
  map.insert("A", "1");
  map.insert("b", "2");
  map.insert("c", "3");
  return map;
}

// Copies share their entries: whichever of two copies changes, the other keeps what it had, and
// the one changed shows the change in the map's order (replaced names keep their place).
TEST(HeaderMapTest, ChangeOfOneCopyLeavesTheOtherAsItWas) {
  const Pairs before{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  struct Case {
    const char* name;
    std::function<void(HeaderMap&)> change;
    Pairs after;
  };
  const Case cases[] = {
      {"add", [](HeaderMap& m) { m.insert("D", "4"); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"replace", [](HeaderMap& m) { m.insert("B", "two"); }, {{"a", "1"}, {"b", "two"}, {"c", "3"}}},
      {"erase", [](HeaderMap& m) { EXPECT_TRUE(m.erase("a")); }, {{"b", "2"}, {"c", "3"}}},
      {"erase_if", [](HeaderMap& m) { m.erase_if([](std::string_view n) { return n != "b"; }); }, {{"b", "2"}}},
      {"add then erase", [](HeaderMap& m) { m.insert("d", "4"); m.erase("d"); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    for (const bool change_the_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (change_the_copy ? ", copy changed" : ", original changed"));
      HeaderMap original = three();
      HeaderMap copy = original;
      HeaderMap& changed = change_the_copy ? copy : original;
      const HeaderMap& kept = change_the_copy ? original : copy;
      const std::string* kept_value = kept.find("b");
      c.change(changed);
      EXPECT_EQ(pairs_of(changed), c.after);
      EXPECT_EQ(pairs_of(kept), before);
      EXPECT_EQ(kept.find("b"), kept_value);  // never moved by a change of the other copy
      EXPECT_EQ(kept.find("d"), nullptr);
    }
  }
}

// Copies of the same length that each add a name of their own: one adds in the shared entries, the
// other gets entries of its own; neither sees the other's name, and later copies of each see theirs.
TEST(HeaderMapTest, CopiesOfOneLengthAddNamesOfTheirOwn) {
  HeaderMap original(8);
  original.insert("a", "1");
  HeaderMap left = original;
  HeaderMap right = original;
  left.insert("x-left", "l");
  right.insert("x-right", "r");
  HeaderMap after_left = left;
  after_left.insert("x-more", "m");
  EXPECT_EQ(pairs_of(original), (Pairs{{"a", "1"}}));
  EXPECT_EQ(pairs_of(left), (Pairs{{"a", "1"}, {"x-left", "l"}}));
  EXPECT_EQ(pairs_of(right), (Pairs{{"a", "1"}, {"x-right", "r"}}));
  EXPECT_EQ(pairs_of(after_left), (Pairs{{"a", "1"}, {"x-left", "l"}, {"x-more", "m"}}));
  // A map left alone with the entries again drops what the others added and reuses the room.
  left = HeaderMap();
  after_left = HeaderMap();
  right = HeaderMap();
  original.insert("b", "2");
  original.insert("A", "one");
  EXPECT_EQ(pairs_of(original), (Pairs{{"a", "one"}, {"b", "2"}}));
}

// Maps made from one shared map on several threads at once, each adding and replacing names: each
// ends with exactly its own changes, and the shared map with none.
TEST(HeaderMapTest, CopiesChangedOnSeveralThreads) {
  HeaderMap shared(4);
  shared.insert("a", "1");
  shared.insert("b", "2");
  constexpr int threads = 4;
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string mine = std::to_string(t);
      for (int round = 0; round < 200; ++round) {
        HeaderMap own(shared, shared.size() + 2);
        own.insert("x-thread", mine);
        HeaderMap attempt = own;
        attempt.insert("x-round", std::to_string(round));
        own.insert("b", "changed");
        if (pairs_of(attempt) != Pairs{{"a", "1"}, {"b", "2"}, {"x-thread", mine}, {"x-round", std::to_string(round)}}) ++wrong[t];
        if (pairs_of(own) != Pairs{{"a", "1"}, {"b", "changed"}, {"x-thread", mine}}) ++wrong[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong, std::vector<int>(threads, 0));
  EXPECT_EQ(pairs_of(shared), (Pairs{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace engine::helper::tls
