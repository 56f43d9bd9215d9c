#include "engine/util/lru_map.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::util {
namespace {

TEST(LruMap, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  // Each step: an insert ("+key") or a lookup ("?key"); then the keys still held.
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> held, gone;
  } cases[] = {
      {{"+a", "+b", "+c"}, {"a", "b", "c"}, {}},
      {{"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
      {{"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},    // a lookup counts as a use
      {{"+a", "+b", "+c", "+a", "+d"}, {"a", "c", "d"}, {"b"}},    // so does a replacement
      {{"+a", "+a", "+a", "+b"}, {"a", "b"}, {}},                  // a replacement adds nothing
  };
  for (const auto& c : cases) {
    LruMap<std::string, int> map(3);
    int n = 0;
    for (const auto& step : c.steps) {
      if (step[0] == '+') map.insert(step.substr(1), ++n);
      else map.find(step.substr(1));
    }
    std::string name = testing::PrintToString(c.steps);
    EXPECT_LE(map.size(), 3u) << name;
    for (const auto& k : c.held) EXPECT_NE(map.find(k), nullptr) << name << " " << k;
    for (const auto& k : c.gone) EXPECT_EQ(map.find(k), nullptr) << name << " " << k;
  }
  LruMap<std::string, int> map(3);
  map.insert("a", 1);
  map.insert("a", 2);
  EXPECT_EQ(*map.find("a"), 2);
}

}  // namespace
}  // namespace engine::util
