#include "engine/helper/tls/message.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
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

// Names are found whatever their case, and a name of the same length that differs anywhere is not.
TEST(HeaderMapTest, FindsNamesWithoutRegardToCase) {
  HeaderMap map;
  map.insert("Content-Type", "json");
  map.insert("x-api-key", "k");
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "json"}, {"CONTENT-TYPE", "json"}, {"Content-type", "json"}, {"X-Api-Key", "k"},
      {"content-typf", nullptr}, {"dontent-type", nullptr}, {"x-api-ke", nullptr}, {"x-api-keys", nullptr},
      {"x_api-key", nullptr},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    const std::string* found = map.find(name);
    if (value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, value);
    }
  }
  EXPECT_EQ(pairs_of(map), (Pairs{{"content-type", "json"}, {"x-api-key", "k"}}));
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

// A map whose additions could not go to the entries it shares (another copy took that room) keeps
// sharing them and holds its additions apart: every change to it, or to a copy of it, leaves the
// other maps as they were, and the changed one shows its entries in the map's order.
TEST(HeaderMapTest, ChangeOfACopyWithAdditionsOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(HeaderMap&)> change;
    Pairs after;
  };
  const Case cases[] = {
      {"add", [](HeaderMap& m) { m.insert("F", "6"); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}, {"f", "6"}}},
      {"replace a shared name", [](HeaderMap& m) { m.insert("B", "two"); }, {{"a", "1"}, {"b", "two"}, {"c", "3"}, {"e", "5"}, {"x", "x"}}},
      {"replace an added name", [](HeaderMap& m) { m.insert("E", "five"); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "five"}, {"x", "x"}}},
      {"erase a shared name", [](HeaderMap& m) { EXPECT_TRUE(m.erase("a")); }, {{"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}}},
      {"erase an added name", [](HeaderMap& m) { EXPECT_TRUE(m.erase("e")); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"x", "x"}}},
      {"erase an absent name", [](HeaderMap& m) { EXPECT_FALSE(m.erase("d")); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}}},
      {"erase_if across both", [](HeaderMap& m) { m.erase_if([](std::string_view n) { return n == "b" || n == "x"; }); },
       {{"a", "1"}, {"c", "3"}, {"e", "5"}}},
      {"erase_if of none", [](HeaderMap& m) { m.erase_if([](std::string_view) { return false; }); },
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}}},
      {"add then erase", [](HeaderMap& m) { m.insert("f", "6"); m.erase("f"); }, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}}},
      {"erase all", [](HeaderMap& m) { m.erase_if([](std::string_view) { return true; }); }, {}},
      {"erase all, add again", [](HeaderMap& m) { m.erase_if([](std::string_view) { return true; }); m.insert("g", "7"); }, {{"g", "7"}}},
      {"add many", [](HeaderMap& m) { for (char n = 'f'; n <= 'p'; ++n) m.insert(std::string(1, n), "m"); }, [] {
         Pairs p{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}};
         for (char n = 'f'; n <= 'p'; ++n) p.emplace_back(std::string(1, n), "m");
         return p;
       }()},
  };
  const Pairs before{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}, {"x", "x"}};
  for (const auto& c : cases) {
    for (const bool change_the_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (change_the_copy ? ", copy changed" : ", map changed"));
      HeaderMap original = three();
      HeaderMap first = original;
      first.insert("d", "4");  // takes the room after the shared entries
      HeaderMap map = original;
      map.insert("e", "5");
      map.insert("x", "x");
      HeaderMap copy = map;
      HeaderMap& changed = change_the_copy ? copy : map;
      const HeaderMap& kept = change_the_copy ? map : copy;
      const std::string* kept_shared = kept.find("b");
      const std::string* kept_added = kept.find("e");
      c.change(changed);
      EXPECT_EQ(pairs_of(changed), c.after);
      EXPECT_EQ(pairs_of(kept), before);
      EXPECT_EQ(kept.find("b"), kept_shared);
      EXPECT_EQ(kept.find("e"), kept_added);
      EXPECT_EQ(pairs_of(original), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
      EXPECT_EQ(pairs_of(first), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
      EXPECT_EQ(changed.size(), c.after.size());
    }
  }
}

// Copies that only add names never copy the entries they share: they see the very texts of the
// map they came from, however many copies add, and whichever of them took the room.
TEST(HeaderMapTest, CopiesThatAddShareTheEntriesTheyCameFrom) {
  HeaderMap original(4);
  original.insert("a", "a value longer than a short text");
  original.insert("b", "2");
  const std::string* shared = original.find("a");
  std::vector<HeaderMap> copies;
  for (int i = 0; i < 5; ++i) {
    HeaderMap& copy = copies.emplace_back(original, original.size() + 3);
    copy.insert("x-" + std::to_string(i), "1");
    HeaderMap later = copy;  // a layer's copy of the copy, adding names again
    later.insert("y", "2");
    later.insert("z", "3");
    EXPECT_EQ(later.find("a"), shared) << i;
    EXPECT_EQ(pairs_of(later), (Pairs{{"a", *shared}, {"b", "2"}, {"x-" + std::to_string(i), "1"}, {"y", "2"}, {"z", "3"}}));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(copies[i].find("a"), shared) << i;
    EXPECT_EQ(pairs_of(copies[i]), (Pairs{{"a", *shared}, {"b", "2"}, {"x-" + std::to_string(i), "1"}})) << i;
  }
  EXPECT_TRUE(copies[0] == copies[0]);
  EXPECT_FALSE(copies[0] == copies[1]);
  HeaderMap same(original);
  same.insert("x-1", "1");
  EXPECT_TRUE(same == copies[1]);  // equal entries, whatever blocks hold them
}

// Runs `round(thread, round)` 200 times on each of 4 threads at once; what each thread's rounds
// found wrong, summed per thread (all zero when every round held).
template <class Round>
std::vector<int> wrong_per_thread(Round round) {
  constexpr int threads = 4;
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < 200; ++r) wrong[t] += round(t, r);
    });
  }
  for (auto& w : workers) w.join();
  return wrong;
}

// Maps made from one shared map on several threads at once, each adding and replacing names: each
// ends with exactly its own changes, and the shared map with none.
TEST(HeaderMapTest, CopiesChangedOnSeveralThreads) {
  HeaderMap shared(4);
  shared.insert("a", "1");
  shared.insert("b", "2");
  const auto wrong = wrong_per_thread([&](int t, int round) {
    const std::string mine = std::to_string(t);
    HeaderMap own(shared, shared.size() + 2);
    own.insert("x-thread", mine);
    HeaderMap attempt = own;
    attempt.insert("x-round", std::to_string(round));
    own.insert("b", "changed");
    return int{pairs_of(attempt) != Pairs{{"a", "1"}, {"b", "2"}, {"x-thread", mine}, {"x-round", std::to_string(round)}}} +
           int{pairs_of(own) != Pairs{{"a", "1"}, {"b", "changed"}, {"x-thread", mine}}};
  });
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(pairs_of(shared), (Pairs{{"a", "1"}, {"b", "2"}}));
}

// Copies of a map that holds additions apart from the entries it shares, made and changed on
// several threads at once: each ends with its own changes only.
TEST(HeaderMapTest, CopiesWithAdditionsChangedOnSeveralThreads) {
  HeaderMap base(3);
  base.insert("a", "1");
  HeaderMap taker = base;
  taker.insert("t", "t");  // the room after "a" is taken: copies below add apart from it
  HeaderMap shared = base;
  shared.insert("s", "s");
  const auto wrong = wrong_per_thread([&](int t, int) {
    const std::string mine = std::to_string(t);
    HeaderMap own = shared;
    own.insert("x-thread", mine);
    HeaderMap replaced = shared;
    replaced.insert("s", mine);
    HeaderMap erased = own;
    erased.erase("a");
    return int{pairs_of(own) != Pairs{{"a", "1"}, {"s", "s"}, {"x-thread", mine}}} +
           int{pairs_of(replaced) != Pairs{{"a", "1"}, {"s", mine}}} + int{pairs_of(erased) != Pairs{{"s", "s"}, {"x-thread", mine}}};
  });
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(pairs_of(shared), (Pairs{{"a", "1"}, {"s", "s"}}));
  EXPECT_EQ(pairs_of(taker), (Pairs{{"a", "1"}, {"t", "t"}}));
}

// An answer's list of headers becomes one entry per name, in name order: the last value of a
// repeated name, values that fail the check left out first (an earlier value then stays).
// Values are checked eight bytes at a time: every byte is judged the same wherever it falls in a
// word or in the short rest after the last whole word, and whatever its neighbours are (a byte
// of 0x80 or more next to a control byte must not hide it).
TEST(HeaderCheckTest, EveryByteAtEveryPlace) {
  const auto value_byte_passes = [](unsigned c) { return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80; };
  const std::string token_others = "!#$%&'*+-.^_`|~";
  const auto name_byte_passes = [&](unsigned c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && token_others.find(static_cast<char>(c)) != std::string::npos);
  };
  for (const char filler : {'a', '\x80', '\xff', '\t', ' '}) {
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (unsigned c = 0; c < 256; ++c) {
          std::string text(length, filler);
          text[at] = static_cast<char>(c);
          ASSERT_EQ(is_valid_header_value(text), value_byte_passes(c)) << "byte " << c << " at " << at << " of " << length;
          if (filler == 'a') {
            ASSERT_EQ(is_valid_header_name(text), name_byte_passes(c)) << "byte " << c << " at " << at << " of " << length;
          }
        }
      }
    }
  }
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("x-a b"));
  EXPECT_FALSE(is_valid_header_name("x-a:"));
}

TEST(AnswerHeadersTest, FromTheListOfAnAnswer) {
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    List list;
    Pairs expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"sorted by name", {{"x-b", "1"}, {"content-type", "t"}, {"x-a", "2"}}, {{"content-type", "t"}, {"x-a", "2"}, {"x-b", "1"}}},
      {"last value wins", {{"set-cookie", "1"}, {"a", "x"}, {"set-cookie", "2"}, {"set-cookie", "3"}}, {{"a", "x"}, {"set-cookie", "3"}}},
      {"left out before the last wins", {{"k", "good"}, {"k", "bad\x01"}, {"j", "\xc3\xa9"}}, {{"k", "good"}}},
      {"byte order", {{"b", "1"}, {"B", "2"}, {"a-", "3"}, {"a", "4"}}, {{"B", "2"}, {"a", "4"}, {"a-", "3"}, {"b", "1"}}},
  };
  // Many headers arriving in falling name order, each name three times: the last of each stays, in
  // name order. As many as a usual answer has at the most (sorted in place), and more.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int names : {10, 20}) {
    Case many{"many", {}, {}};
    for (int i = 0; i < names * 3; ++i) many.list.emplace_back("h" + std::to_string(names * 3 - 1 - i % names), std::to_string(i));
    for (int n = names * 2; n < names * 3; ++n) many.expected.emplace_back("h" + std::to_string(n), std::to_string(names * 5 - 1 - n));
    all.push_back(many);
  }
  for (const auto& c : all) {
    List list = c.list;
    auto headers = AnswerHeaders::from_list(std::move(list), [](std::string_view v) {
      return std::all_of(v.begin(), v.end(), [](char ch) { return ch >= 0x20 && ch < 0x7f; });
    });
    EXPECT_EQ(Pairs(headers.begin(), headers.end()), c.expected) << c.name;
  }
}

// The map operations keep a sorted map's rules: adding keeps a present value, assigning replaces it,
// lookups are exact.
TEST(AnswerHeadersTest, MapRules) {
  AnswerHeaders headers{{"x-trace-id", "t"}, {"content-type", "a"}, {"x-trace-id", "ignored"}};
  EXPECT_EQ(Pairs(headers.begin(), headers.end()), (Pairs{{"content-type", "a"}, {"x-trace-id", "t"}}));
  EXPECT_FALSE(headers.emplace("content-type", "b"));
  EXPECT_TRUE(headers.emplace("accept", "c"));
  headers.insert_or_assign("content-type", "d");
  headers["x-new"] = "e";
  EXPECT_EQ(headers["accept"], "c");
  EXPECT_EQ(Pairs(headers.begin(), headers.end()),
            (Pairs{{"accept", "c"}, {"content-type", "d"}, {"x-new", "e"}, {"x-trace-id", "t"}}));
  EXPECT_EQ(headers.find("Content-Type"), headers.end());
  EXPECT_EQ(headers.find("content-typ"), headers.end());
  EXPECT_EQ(headers.at("x-new"), "e");
  EXPECT_THROW((void)headers.at("x-absent"), std::out_of_range);
  EXPECT_EQ(headers.count("accept"), 1u);
  EXPECT_EQ(headers.count("zz"), 0u);
}

}  // namespace
}  // namespace engine::helper::tls
