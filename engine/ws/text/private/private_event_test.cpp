/*
 * Drives notices through queueing and flushing on a controlled clock and compares what a
 * subscriber receives. `text_event` builds the event a receive task would pass on,
 * `text_private_event` queues what it means, and `flush_private_events` gets tick instants chosen
 * by the test; `describe` turns an event into one line of text. Edition check, driver and
 * broadcast are process-wide, so the fixture resets the first two and tests that watch the
 * broadcast take a fresh receiver. The last test covers `json_pointer_get` alone.
 */
#include "engine/ws/text/private/private_event.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "engine/util/json/parse.h"

namespace engine::ws::text {
namespace {

using namespace std::chrono_literals;
using binary::PushEvent;
using components::markets::MarketRegion;
using components::markets::parse_market_region;
using runtime::Duration;

// Throws so that a typo in a test's JSON fails the test instead of passing as a notice that is
// ignored.
util::json::Value json(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*v);
}

PushEvent text_event(std::string type, std::string_view data) {
  PushEvent e;
  e.type = std::move(type);
  // Reads `e.type` because `type` has already been moved from. The body shows up as bytes in the
  // expected watchlist failure log: 24 of them for "watchlist/groups", beginning 123, 34, 116 for
  // the brace, the quote and the t.
  e.body = "{\"t\":\"" + e.type + "\"}";
  e.data = json(data);
  e.command = binary::Command::from_number(1001);
  return e;
}

// The quotes keep an empty text apart from an absent one.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// "account(ch,aaid)", "holdings(ch,aaid)", "watchlist(op,id)", "clear(region)"; "-" for absent.
std::string describe(const PrivateEvent& e) {
  switch (e.index()) {
    case 0: {
      const auto& a = std::get<AccountChanged>(e);
      return "account(" + opt(a.account_channel) + "," + opt(a.aaid) + ")";
    }
    case 1: {
      const auto& h = std::get<HoldingsChanged>(e);
      return "holdings(" + opt(h.account_channel) + "," + opt(h.aaid) + ")";
    }
    case 2: {
      const auto& w = std::get<WatchlistChanged>(e);
      return "watchlist(" + w.operation + "," + std::to_string(w.group_id) + ")";
    }
    default:
      // `std::get` throws for any other kind, so a fifth alternative of the variant would fail
      // here instead of being printed as a clear.
      return "clear(" + std::string(components::markets::market_region_name(std::get<MarketClear>(e).region)) + ")";
  }
}

bool qrn_yes() { return true; }
bool qrn_no() { return false; }

class PrivateEventTest : public ::testing::Test {
 protected:
  // Pins the edition, so results do not depend on the app's own.
  void SetUp() override { set_qrn_edition_check(&qrn_no); }
  void TearDown() override {
    // Null restores the default check, and the next line removes the driver, so neither carries
    // over into other tests of the process.
    set_qrn_edition_check(nullptr);
    set_market_clear_driver(nullptr);
  }

  runtime::ClockControl clock_;
  log::LogCapture capture_;
};

// Notices at given times, the 2 s ticks of a receive task, and what a subscriber sees at each tick.
TEST_F(PrivateEventTest, TimelineOfNoticesAndBroadcasts) {
  struct Notice {
    // Offset from the case's start. Notices must be in ascending order and before 12 s, because
    // the loop below walks them once and ends with that tick.
    Duration at;
    std::string type;
    std::string data;
  };
  struct Case {
    const char* name;
    bool qrn;
    std::vector<Notice> notices;
    std::vector<std::string> broadcasts;  // "<tick seconds> <event>"
    const char* log_line = nullptr;        // expected somewhere in the log, when given
  };
  const std::string ch_a = R"({"e":"portfolio_changed","d":{"account_channel":"lb","aaid":"1"}})";
  const std::string ch_b = R"({"e":"portfolio_changed","d":{"account_channel":"lb","aaid":"2"}})";
  // Broadcast times follow from delay and tick. A stock_holding at 0.5 s queues both kinds: at 2 s
  // the account change is due, at 4 s the holdings change has waited 3.5 s and stays, at 6 s its
  // 5.5 s exceed the 5 s delay. The same portfolio_changed at 0.1 s and 2.5 s goes out twice,
  // because the first had left at 2 s.
  const Case cases[] = {
      {"equal notices within one tick give one broadcast", false,
       {{100ms, "private", ch_a}, {900ms, "private", ch_a}},
       {"2 account(\"lb\",\"1\")"}},
      {"different aaids give two", false,
       {{100ms, "private", ch_a}, {900ms, "private", ch_b}},
       {"2 account(\"lb\",\"1\")", "2 account(\"lb\",\"2\")"}},
      {"an equal notice after the broadcast goes out again", false,
       {{100ms, "private", ch_a}, {2500ms, "private", ch_a}},
       {"2 account(\"lb\",\"1\")", "4 account(\"lb\",\"1\")"}},
      {"holdings: account at the next tick, holdings at the first tick 5 s on", false,
       {{500ms, "private", R"({"e":"stock_holding","d":{"account_channel":"lb","aaid":"9"}})"}},
       {"2 account(\"lb\",\"9\")", "6 holdings(\"lb\",\"9\")"}},
      {"every holdings name queues both", false,
       {{500ms, "private", R"({"e":"crypto_holding","d":{"aaid":"1"}})"},
        {500ms, "private", R"({"e":"us_option","d":{"aaid":"2"}})"},
        {500ms, "private", R"({"e":"ut_holding","d":{"aaid":"3"}})"}},
       {"2 account(-,\"1\")", "2 account(-,\"2\")", "2 account(-,\"3\")", "6 holdings(-,\"1\")", "6 holdings(-,\"2\")",
        "6 holdings(-,\"3\")"}},
      {"the other account names queue an account change only", false,
       {{100ms, "private", R"({"e":"account_balance_v2","d":{"aaid":"1"}})"},
        {100ms, "private", R"({"e":"order_changed","d":{"aaid":"2"}})"},
        {100ms, "private", R"({"e":"order_changed_zq","d":{"aaid":"3"}})"},
        {100ms, "private", R"({"e":"portfolio_refresh","d":{"aaid":"4"}})"}},
       {"2 account(-,\"1\")", "2 account(-,\"2\")", "2 account(-,\"3\")", "2 account(-,\"4\")"}},
      {"an aaid given as a number is its decimal text", false,
       {{100ms, "private", R"({"e":"order_changed","d":{"account_channel":"lb","aaid":12345}})"}},
       {"2 account(\"lb\",\"12345\")"}},
      {"an absent aaid and an empty one differ", false,
       {{100ms, "private", R"({"e":"order_changed","d":{}})"},
        {200ms, "private", R"({"e":"order_changed","d":{"aaid":""}})"}},
       {"2 account(-,-)", "2 account(-,\"\")"}},
      {"trading terminal: without aaid ignored, with aaid queued", true,
       {{100ms, "private", R"({"e":"order_changed","d":{"account_channel":"lb"}})"},
        {200ms, "private", R"({"e":"order_changed","d":{"account_channel":"lb","aaid":"7"}})"}},
       {"2 account(\"lb\",\"7\")"},
       R"(ignore portfolio event for qrn: {"e":"order_changed","d":{"account_channel":"lb"}})"},
      {"other editions queue both", false,
       {{100ms, "private", R"({"e":"order_changed","d":{"account_channel":"lb"}})"},
        {200ms, "private", R"({"e":"order_changed","d":{"account_channel":"lb","aaid":"7"}})"}},
       {"2 account(\"lb\",-)", "2 account(\"lb\",\"7\")"}},
      {"a misspelled name, a missing or non-text name and other types do nothing", false,
       {{100ms, "private", R"({"e":"order_change","d":{"aaid":"1"}})"},
        {100ms, "private", R"({"d":{"aaid":"1"}})"},
        {100ms, "private", R"({"e":5,"d":{"aaid":"1"}})"},
        {100ms, "private", R"([1,2])"},
        {100ms, "error", R"({"e":"order_changed","d":{"aaid":"1"}})"},
        {100ms, "private/x", R"({"e":"order_changed","d":{"aaid":"1"}})"}},
       {}},
      {"a quote level downgrade is only logged", false,
       {{100ms, "private", R"({"e":"quote_level_downgrade","d":{"aaid":"1"}})"}},
       {},
       R"(quote level downgraded: {"e":"quote_level_downgrade","d":{"aaid":"1"}})"},
      {"watchlist changes wait 5 s; an element without operation counts", false,
       {{500ms, "watchlist/groups", R"([{"group_id":5,"operation":"add"},{"group_id":6},[7,"del"],[8]])"},
        {1000ms, "watchlist/groups", R"([{"operation":"add","group_id":5,"x":null}])"}},
       {"6 watchlist(add,5)", "6 watchlist(,6)", "6 watchlist(del,7)", "6 watchlist(,8)"}},
      {"an empty watchlist notice logs the event and queues nothing", false,
       {{500ms, "watchlist/groups", "[]"}},
       {},
       R"(fail to parse watchlist event: PushEvent { command: PushNormal, ty: "watchlist/groups", counter_id: None, body: Some([123, 34, 116, 34, 58, 34, 119, 97, 116, 99, 104, 108, 105, 115, 116, 47, 103, 114, 111, 117, 112, 115, 34, 125]), data: [] })"},
      {"one bad element fails the whole watchlist notice", false,
       {{500ms, "watchlist/groups", R"([{"group_id":5},{"operation":"add"}])"},
        {500ms, "watchlist/groups", R"([[1,"a","b"]])"},
        {500ms, "watchlist/groups", R"([{"group_id":1.5}])"},
        {500ms, "watchlist/groups", R"({"group_id":1})"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    set_qrn_edition_check(c.qrn ? &qrn_yes : &qrn_no);
    // Subscribed before the notices and anew for each case, so it sees this case's broadcasts
    // alone.
    auto rx = subscribe_private_events();
    PendingPrivateEvents pending;
    // The clock runs on across cases, so their times count from here.
    const auto start = runtime::EngineClock::now();
    std::vector<std::string> seen;
    std::size_t next = 0;
    for (int tick = 2; tick <= 12; tick += 2) {
      const auto tick_at = start + std::chrono::seconds(tick);
      // Strictly before the tick: a notice at the tick's own instant is queued after that flush.
      for (; next < c.notices.size() && start + c.notices[next].at < tick_at; ++next) {
        // `advance` takes a distance, so the target time becomes a step from now; a second notice
        // at the same time gives a step of 0.
        clock_.advance(start + c.notices[next].at - runtime::EngineClock::now());
        text_private_event(text_event(c.notices[next].type, c.notices[next].data), pending);
      }
      clock_.advance(tick_at - runtime::EngineClock::now());
      flush_private_events(pending, tick_at);
      while (auto v = rx.try_receive()) seen.push_back(std::to_string(tick) + " " + describe(*v));
    }
    EXPECT_EQ(seen, c.broadcasts);
    // An entry still here at 12 s would have been held beyond its delay without showing in `seen`.
    EXPECT_TRUE(pending.empty());
    if (c.log_line) {
      EXPECT_TRUE(capture_.contains(c.log_line)) << c.log_line;
    }
  }
}

// A tick taken late carries the instant it was due; an entry queued after that instant has waited
// nothing, so only the zero-delay kinds leave.
TEST_F(PrivateEventTest, EntryYoungerThanTheTickHasWaitedNothing) {
  auto rx = subscribe_private_events();
  PendingPrivateEvents pending;
  // Taken before the clock moves, so both entries are queued 1 s after the tick. Their wait is
  // clamped to 0 s: enough for the account change, short of the holdings change's 5 s.
  const auto tick = runtime::EngineClock::now();
  clock_.advance(1s);
  text_private_event(text_event("private", R"({"e":"stock_holding","d":{"aaid":"1"}})"), pending);
  flush_private_events(pending, tick);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(describe(pending.entries()[0].event), "holdings(-,\"1\")");
  auto v = rx.try_receive();
  ASSERT_TRUE(v);
  EXPECT_EQ(describe(*v), "account(-,\"1\")");
}

TEST_F(PrivateEventTest, QueueingDropsEqualEventsByKindAndValue) {
  PendingPrivateEvents pending;
  const auto cn = parse_market_region("CN");
  EXPECT_TRUE(queue_private_event(pending, AccountChanged{"a", "1"}));
  EXPECT_FALSE(queue_private_event(pending, AccountChanged{"a", "1"}));
  EXPECT_TRUE(queue_private_event(pending, HoldingsChanged{"a", "1"}));  // same payload, other kind
  // An absent member is a value of its own: this equals neither the entry with "1" nor the next
  // one, where the channel is absent.
  EXPECT_TRUE(queue_private_event(pending, AccountChanged{"a", std::nullopt}));
  EXPECT_TRUE(queue_private_event(pending, AccountChanged{std::nullopt, "1"}));
  EXPECT_TRUE(queue_private_event(pending, WatchlistChanged{"add", 1}));
  EXPECT_TRUE(queue_private_event(pending, WatchlistChanged{"del", 1}));
  EXPECT_FALSE(queue_private_event(pending, WatchlistChanged{"add", 1}));
  EXPECT_TRUE(queue_private_event(pending, MarketClear{cn}));
  // "SZ" parses to the same region as "CN", so this repeats the entry above, whereas "ABC" and
  // "ABD" below are two regions and not one shared fallback.
  EXPECT_FALSE(queue_private_event(pending, MarketClear{parse_market_region("SZ")}));
  EXPECT_TRUE(queue_private_event(pending, MarketClear{parse_market_region("ABC")}));
  EXPECT_FALSE(queue_private_event(pending, MarketClear{parse_market_region("ABC")}));
  EXPECT_TRUE(queue_private_event(pending, MarketClear{parse_market_region("ABD")}));
  // Thirteen calls, four of them refused as repeats.
  EXPECT_EQ(pending.size(), 9u);
}

// Many elements, many repeats: every distinct one is queued once, in first-seen order.
TEST_F(PrivateEventTest, LargeWatchlistNoticeQueuesEachDistinctElementOnce) {
  std::string data = "[";
  // Three rounds give 60000 elements, the last 40000 of them repeats. Scanning the pending list
  // for each would cost hundreds of millions of comparisons; the hash index needs one lookup per
  // element.
  constexpr int distinct = 20000;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < distinct; ++i) data += fmt::format("{}{{\"group_id\":{},\"operation\":\"add\"}}", data.size() > 1 ? "," : "", i);
  data += "]";
  PendingPrivateEvents pending;
  text_private_event(text_event("watchlist/groups", data), pending);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(distinct));
  // First and last together show that the later rounds moved nothing.
  EXPECT_EQ(std::get<WatchlistChanged>(pending.entries().front().event).group_id, 0);
  EXPECT_EQ(std::get<WatchlistChanged>(pending.entries().back().event).group_id, distinct - 1);
}

TEST_F(PrivateEventTest, SubscriberMoreThan32BehindLagsAndNoSubscriberDropsQuietly) {
  PendingPrivateEvents pending;
  // Nobody listens: the flush drops the values.
  queue_private_event(pending, AccountChanged{std::nullopt, "nobody"});
  // With a delay of 0 s the entry is due at the very instant it was queued.
  flush_private_events(pending, runtime::EngineClock::now());
  EXPECT_TRUE(pending.empty());

  auto rx = subscribe_private_events();
  EXPECT_FALSE(rx.try_receive()) << "a subscriber sees only what is sent after it subscribed";
  // One more than the channel holds, so sending "32" pushes out "0". The first receive then
  // reports the lag and gives no value; the next ones resume at "1" and deliver 32 values.
  for (int i = 0; i < 33; ++i) queue_private_event(pending, AccountChanged{std::nullopt, std::to_string(i)});
  flush_private_events(pending, runtime::EngineClock::now());
  auto first = rx.try_receive();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), runtime::TryBroadcastError::lagged);
  std::vector<std::string> rest;
  while (auto v = rx.try_receive()) rest.push_back(describe(*v));
  ASSERT_EQ(rest.size(), 32u);
  EXPECT_EQ(rest.front(), "account(-,\"1\")");
  EXPECT_EQ(rest.back(), "account(-,\"32\")");
}

// Market clear: one refresh per region while its entry is pending (600 s), none for other topics
// or unreadable notices; a due entry is dropped, never broadcast.
TEST_F(PrivateEventTest, MarketClearStartsOneRefreshPerRegionPer600Seconds) {
  // Static so that the lambdas can use these without capturing: a detached task may still run when
  // the test's locals are gone.
  static std::mutex mutex;
  static std::vector<std::string> started;
  static std::atomic<int> ran{0};
  // Statics outlast the test, so a repeated run in one process would otherwise see old values.
  started.clear();
  ran = 0;
  set_market_clear_driver([](MarketRegion region) -> runtime::Task<void> {
    {
      // Recorded inside the driver call, which happens within `text_private_event`, so `starts`
      // can be read right afterwards without waiting for the task.
      std::lock_guard lock(mutex);
      started.emplace_back(components::markets::market_region_name(region));
    }
    // A second lambda without captures, taking the region as a parameter, keeps the coroutine
    // independent of the driver object, whose copy may be destroyed while the task still runs.
    return [](MarketRegion) -> runtime::Task<void> {
      ++ran;
      co_return;
    }(region);
  });
  // Writes all seven members, since a notice with just market and trade_status is not read.
  auto clear = [](std::string_view market) {
    return fmt::format(
        R"({{"market":"{}","trade_status":101,"timestamp":1700000000,"delay_trade_status":0,"delay_timestamp":-1,"sub_status":0,"delay_sub_status":0}})",
        market);
  };
  auto starts = [] {
    std::lock_guard lock(mutex);
    return started;
  };
  auto rx = subscribe_private_events();
  PendingPrivateEvents pending;
  const auto start = runtime::EngineClock::now();
  // Queued at 0 s as region CN. "SZ" at 10 s is CN too and is refused, while HK, given in array
  // form, is new and starts.
  text_private_event(text_event("quote/marketclear", clear("SH")), pending);
  clock_.advance(10s);
  text_private_event(text_event("quote/marketclear", clear("SZ")), pending);
  text_private_event(text_event("quote/marketclear", R"(["HK",0,0,0,0,0,0])"), pending);
  // Four US notices that must start nothing: a type with a suffix, missing members, 2147483648
  // (one past the largest signed 32-bit value), and eight elements in place of seven.
  text_private_event(text_event("quote/marketclear/x", clear("US")), pending);
  text_private_event(text_event("quote/marketclear", R"({"market":"US","trade_status":101})"), pending);
  text_private_event(text_event("quote/marketclear", R"(["US",2147483648,0,0,0,0,0])"), pending);
  text_private_event(text_event("quote/marketclear", R"(["US",0,0,0,0,0,0,0])"), pending);
  EXPECT_EQ(starts(), (std::vector<std::string>{"CN", "HK"}));

  // Ticks up to 598 s keep the entries; the tick at 600 s drops the CN one (queued at 0).
  for (int t = 2; t <= 598; t += 2) flush_private_events(pending, start + std::chrono::seconds(t));
  // The clock still stands at 10 s, but waits are measured against the tick passed in: at 598 s CN
  // has waited 598 s and HK 588 s.
  EXPECT_EQ(pending.size(), 2u);
  clock_.advance(start + 599s - runtime::EngineClock::now());
  // Refused without renewing the CN entry, whose 600 s still count from 0 s.
  text_private_event(text_event("quote/marketclear", clear("SZ")), pending);
  EXPECT_EQ(starts().size(), 2u) << "still pending at 599 s";
  // CN has now waited exactly 600 s, which counts as due; HK has waited 590 s and stays.
  flush_private_events(pending, start + 600s);
  EXPECT_EQ(pending.size(), 1u);
  clock_.advance(2s);
  // At 601 s the CN entry is gone, so the same notice starts a third refresh.
  text_private_event(text_event("quote/marketclear", clear("SZ")), pending);
  EXPECT_EQ(starts(), (std::vector<std::string>{"CN", "HK", "CN"}));
  EXPECT_FALSE(rx.try_receive()) << "market clear entries are never broadcast";
  // The tasks run detached, so their count has to be awaited.
  EXPECT_TRUE(runtime::eventually([] { return ran.load() == 3; }));
}

TEST(JsonPointerTest, ResolvesTextsAndNumbersOnly) {
  // The raw string passes backslashes on to the JSON parser, where two of them stand for one in
  // the key. The repeated "dup" keeps its last value, 2.
  const auto doc = json(R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,"i\\j":5,"k\"l":6," ":7,"m~n":8,
      "d":{"aaid":123,"neg":-5,"big":18446744073709551615,"f":1.5,"t":true,"n":null,"o":{},"s":"x"},"dup":1,"dup":2})");
  struct Case {
    const char* pointer;
    std::optional<std::string> expected;
  };
  // "/" finds the key "", and "/a~1b" the key "a/b". The number 18446744073709551615 keeps its
  // exact digits, which a double could not hold. Array tokens must be plain digits in range: "01",
  // "+1", "-0" and "1a" are refused, and the long run of nines overflows.
  const Case cases[] = {
      {"/foo/0", "bar"},       {"/foo/1", "baz"},     {"/", "0"},           {"/a~1b", "1"},
      {"/c%d", "2"},           {"/e^f", "3"},         {"/g|h", "4"},        {"/i\\j", "5"},
      {"/k\"l", "6"},          {"/ ", "7"},           {"/m~0n", "8"},       {"/d/aaid", "123"},
      {"/d/neg", "-5"},        {"/d/big", "18446744073709551615"},          {"/d/f", "1.5"},
      {"/d/s", "x"},           {"/dup", "2"},
      // Not a text or a number, or nothing there.
      {"", std::nullopt},      {"foo", std::nullopt}, {"/foo", std::nullopt}, {"/d/t", std::nullopt},
      {"/d/n", std::nullopt},  {"/d/o", std::nullopt}, {"/d/none", std::nullopt}, {"/d/s/x", std::nullopt},
      {"/foo/2", std::nullopt}, {"/foo/01", std::nullopt}, {"/foo/-", std::nullopt}, {"/foo/+1", std::nullopt},
      {"/foo/-0", std::nullopt}, {"/foo/1a", std::nullopt}, {"/foo/99999999999999999999999", std::nullopt},
      {"/m~2n", std::nullopt}, {"/m~", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(json_pointer_get(doc, c.pointer), c.expected);
  }
  // The document itself may be an array: token 1 picks ["b"], and token 0 its text.
  EXPECT_EQ(json_pointer_get(json(R"(["a",["b"]])"), "/1/0"), "b");
  EXPECT_EQ(json_pointer_get(json(R"("top")"), "/x"), std::nullopt);
}

}  // namespace
}  // namespace engine::ws::text
