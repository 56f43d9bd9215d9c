/*
 * Checks the push path at two levels. The direct tests call `prepare_push` on a fixture or a built
 * body, then `apply_prepared_push` on a store of their own, so the event and the merge can be
 * looked at apart. The step tests send packets through `handle_known_push` on a `PushRig` or over
 * a socket, where the event goes to the channel or a sink first and the merge lands in the
 * process-wide stock store. That store and the market-clear starter outlive a single test, so the
 * step tests use counters of their own and the rig takes its starter out again.
 */
#include "engine/ws/binary/push.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <vector>

#include "engine/log/capture.h"
#include "engine/proto/codec.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/test_support.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary {
namespace {

namespace fs = std::filesystem;
namespace gw = ::zq::quote::gateway;
namespace st = components::stock;
using st::Counter;
using st::StockStore;

// Reads the file whole in binary mode, relative to MC_SOURCE_DIR or, when that is unset, to the
// working directory. A file that cannot be opened gives an empty string rather than an error, so a
// wrong directory shows up in the table test as JSON that differs from the golden text.
std::string fixture(std::string_view name) {
  const char* root = std::getenv("MC_SOURCE_DIR");
  std::ifstream in(fs::path(root ? root : ".") / "engine/proto/testdata" / (std::string(name) + ".bin"),
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For ids known to be counters: `value()` throws when the text does not parse, which ends the
// test.
Counter counter(std::string_view text) { return st::parse_counter(text).value(); }

// Goes through the JSON value tree. The table test compares this and the direct text of
// `push_event_text` with one golden string, so the two ways of writing an event cannot drift
// apart.
std::string json_of(const PushEvent& e) { return util::json::to_text(push_event_to_json(e)); }

// Each push kind from the gateway's fixture: its event, what reaches the store and whether the
// counter's live K-line series sees it.
TEST(PushTable, FixtureToEventStoreAndKlines) {
  struct Case {
    std::uint32_t command;
    const char* fixture;
    const char* golden;  // the event's JSON
    bool stored;         // a `Stock` record exists afterwards
    bool kline;          // the registered series saw the push (107 carries no time)
  };
  // 100 and 101 share a fixture, as do 109 and 110, so their different `command` and `type` come
  // from the command number alone. The depth volume 9007199254740993 is 2^53 + 1: had it passed
  // through a double it would print as 9007199254740992. Some 64-bit fields are expected as
  // strings (the detail's timestamp) and others as numbers (the depth's), and the golden text pins
  // that choice per message.
  const Case cases[] = {
      {100, "QuoteMarketTime",
       R"({"command":"PushSubMarketClear","type":"quote/sub_market_clear","data":{"market_status":[{"sub_market":"USAA","trade_status":203,"timestamp":1700000000,"delay_trade_status":108,"delay_timestamp":1699999100,"sub_status":1,"delay_sub_status":2},{"sub_market":"HKAA","trade_status":0,"timestamp":0,"delay_trade_status":0,"delay_timestamp":0,"sub_status":0,"delay_sub_status":0},{"sub_market":"SHAA","trade_status":108,"timestamp":0,"delay_trade_status":0,"delay_timestamp":0,"sub_status":0,"delay_sub_status":0}]}})",
       false, false},
      {101, "QuoteMarketTime",
       R"({"command":"PushSubMarketTime","type":"quote/sub_market_time","data":{"market_status":[{"sub_market":"USAA","trade_status":203,"timestamp":1700000000,"delay_trade_status":108,"delay_timestamp":1699999100,"sub_status":1,"delay_sub_status":2},{"sub_market":"HKAA","trade_status":0,"timestamp":0,"delay_trade_status":0,"delay_timestamp":0,"sub_status":0,"delay_sub_status":0},{"sub_market":"SHAA","trade_status":108,"timestamp":0,"delay_trade_status":0,"delay_timestamp":0,"sub_status":0,"delay_sub_status":0}]}})",
       false, false},
      {102, "QuoteDetail",
       R"({"command":"PushPrice","type":"quote/detail","counter_id":"ST/US/AAPL","data":{"counter_id":"ST/US/AAPL","last_done":"189.5","trade_status":108,"market_price":"190","timestamp":"1700000000123","sequence":"7","total_amount":"123","total_balance":"23310","rise":"3","sub_status":1,"open":"188","amount":"100","update_kline":true,"prev_close":"187.2","quote_src":21}})",
       true, true},
      {103, "QuoteList",
       R"({"command":"PushListPrice","type":"quote/list","counter_id":"ST/HK/700","data":{"counter_id":"ST/HK/700","last_done":"300.2","trade_status":101,"timestamp":"1700000000","sequence":"8","total_amount":"123","total_balance":"36924.6","inflow":"-5","prev_close":"297.4","quote_src":7}})",
       true, true},
      {104, "QuoteDepth",
       R"({"command":"PushDepth","type":"quote/depths","counter_id":"ST/HK/700","data":{"counter_id":"ST/HK/700","bid_depths":[],"ask_depths":[{"price_level":1,"count":0,"volume":9007199254740993,"price":"300.2"},{"price_level":2,"count":0,"volume":5,"price":"300.4"}],"timestamp":1700000000,"sequence":9,"quote_src":7}})",
       true, false},
      {105, "BrokerList",
       R"({"command":"PushBroker","type":"quote/brokers","counter_id":"ST/HK/700","data":{"counter_id":"ST/HK/700","sequence":10,"bid_brokers":[{"price_level":1,"brokers":["1234","5678"]}],"ask_brokers":[{"price_level":2,"brokers":[]}]}})",
       true, false},
      {106, "QuoteOptionPrice",
       R"({"command":"PushOptionPrice","type":"quote/detail","counter_id":"OP/US/AAPL240119C190000","data":{"counter_id":"OP/US/AAPL240119C190000","last_done":"1.5","trade_status":108,"timestamp":"1700000000","sequence":"11","open":"1.2","amount":"10","open_interest":"1200","implied_volatility":"0.31"}})",
       true, true},
      {107, "QuoteOptionListPrice",
       R"({"command":"PushOptionListPrice","type":"quote/list","counter_id":"OP/US/AAPL240119C190000","data":{"counter_id":"OP/US/AAPL240119C190000","last_done":"1.5","trade_status":108,"sequence":"12","bid_volume":"5","bid_price":"1.4","ask_volume":"6","ask_price":"1.6","open_interest":"1200"}})",
       true, false},
      {108, "QuoteTrades",
       R"({"command":"PushTrade","type":"quote/trades","counter_id":"ST/US/AAPL","data":{"counter_id":"ST/US/AAPL","trades":[{"price":"189.5","amount":100,"timestamp":1700000000,"direction":2,"trade_type":"I","sequence":13,"exchange_id":3,"trade_session":0}],"quote_src":1}})",
       true, false},
      {109, "PushOrderBook",
       R"({"command":"PushOrderBook","type":"quote/total_view","counter_id":"ST/US/AAPL","data":{"counter_id":"ST/US/AAPL","sequence":14,"asks":null,"bids":{"total_volume":100,"orders":[{"price_level":1,"price":"189.4","volume":100,"details":[{"id":5,"volume":100,"mp_id":2}]}]}}})",
       false, false},
      {110, "PushOrderBook",
       R"({"command":"PushOrderBookBrief","type":"quote/total_view_brief","counter_id":"ST/US/AAPL","data":{"counter_id":"ST/US/AAPL","sequence":14,"asks":null,"bids":{"total_volume":100,"orders":[{"price_level":1,"price":"189.4","volume":100,"details":[{"id":5,"volume":100,"mp_id":2}]}]}}})",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh store and filter memory per row, so a record or a notice from one row cannot make a
    // later one pass.
    StockStore store;
    MarketClearSeen seen;
    auto prepared = prepare_push(c.command, fixture(c.fixture), seen);
    // A failed ASSERT returns from the whole test, so the rows after it are not run; the trace
    // above names the command that stopped it.
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(json_of(prepared->event), c.golden);
    EXPECT_EQ(push_event_text(prepared->event), c.golden);
    EXPECT_EQ(prepared->event.command, Command::from_number(c.command));
    // The series has to be registered before the merge, since a push moves a series that is
    // already there. The notices 100 and 101 carry no counter and have nothing to register.
    if (prepared->event.counter_id) {
      store.register_kline(*prepared->event.counter_id, st::KlineSeries{});
    }
    apply_prepared_push(store, *prepared);
    const auto& id = prepared->event.counter_id;
    // Without a counter the expression is false, which matches `stored` for 100 and 101. 109 and
    // 110 do have one, so for them this looks in the store and shows that the merge step left it
    // alone.
    EXPECT_EQ(id && store.get(*id) != nullptr, c.stored);
    // A new series starts with `last_push_time` 0, so any other value means that this push reached
    // it.
    EXPECT_EQ(id && store.registered(*id) && store.registered(*id)->last_push_time != 0, c.kline);
  }
}


// The body of a market notice with the entries in the order given and repeats kept, since the
// filter's result depends on both. Fields other than the name and the timestamp stay at their
// defaults.
std::string market_clear(std::vector<std::pair<std::string, std::int64_t>> entries) {
  gw::QuoteMarketTime m;
  for (const auto& [name, ts] : entries) {
    auto* s = m.add_market_status();
    s->set_sub_market(name);
    s->set_timestamp(ts);
  }
  return proto::encode(m);
}

// The body of a detail push. Prices and the rise are passed as text because the message carries
// them so, which lets a test put in text that is no number. A test that pushes one counter twice
// gives the second push a higher sequence.
std::string detail(std::string_view id, std::string_view last_done, std::string_view rise,
                   std::string_view total_balance = "1", std::int64_t sequence = 1) {
  gw::QuoteDetail m;
  m.set_counter_id(std::string(id));
  m.set_last_done(std::string(last_done));
  m.set_rise(std::string(rise));
  m.set_total_balance(std::string(total_balance));
  m.set_trade_status(108);
  m.set_sequence(sequence);
  return proto::encode(m);
}

// A wire whose pushes land in a channel the test reads, and a starter that records the drivers.
struct PushRig {
  // Declared before `wire`, whose initialiser uses `channel.sender`: members are initialised in
  // the order of their declaration.
  runtime::Channel<PushEvent> channel = runtime::Channel<PushEvent>(push_channel_capacity);
  WirePtr wire = std::make_shared<Wire>(nullptr, std::map<std::string, std::string>{}, channel.sender);
  // Kept for the rig's whole life, so the filter remembers earlier notices from one `push` to the
  // next.
  MarketClearSeen seen;
  // One element per started driver, holding the names it was started with. The starter holds a
  // share of the list, so it can still write to it if it is called while the rig is going away.
  std::shared_ptr<std::vector<std::vector<std::string>>> started =
      std::make_shared<std::vector<std::vector<std::string>>>();

  // The starter is set through a free function, not on the wire: a second rig alive at the same
  // time would replace this one's, and its starts would be recorded there.
  PushRig() {
    set_market_clear_starter([s = started](std::vector<std::string> names) { s->push_back(std::move(names)); });
  }
  // An empty function uninstalls the starter, so notices in later tests are sent on without being
  // recorded here.
  ~PushRig() { set_market_clear_starter({}); }

  // Runs the push to its end before returning, so the event has been sent and the store merged, or
  // the error is known. A push that has to wait for room in a sink would block here; the sink test
  // starts that one in the background instead.
  std::expected<void, packets::IntakeError> push(std::uint32_t command, std::string body) {
    packets::PushPacket packet;
    packet.command = command;
    packet.body = std::move(body);
    return runtime::run(handle_known_push(*wire, std::move(packet), seen));
  }
  // Does not wait. As `push` has finished by then, an empty result means that nothing was sent,
  // not that it is still on its way.
  std::optional<PushEvent> next() {
    auto e = channel.receiver.try_receive();
    if (!e) return std::nullopt;
    return std::move(*e);
  }
};

TEST(PushMarketClear, RepeatsWithin600AreSentButStartNoDriver) {
  PushRig rig;
  constexpr std::int64_t T = 1700000000;
  struct Step {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::vector<std::string> started;  // empty: no driver
  };
  // The steps build on each other. T starts X and is remembered. T + 599 is 599 later and is held
  // back without moving the memory, so T + 600 is 600 after T and starts X again. T - 1 lies
  // before the remembered time and starts nothing. In the fifth step the second Y repeats the
  // first, while X at T + 1200 is 600 after T + 600. In the last, Y is 1 later and X is older than
  // what is remembered.
  const Step steps[] = {
      {{{"X", T}}, {"X"}},
      {{{"X", T + 599}}, {}},
      {{{"X", T + 600}}, {"X"}},
      {{{"X", T - 1}}, {}},
      {{{"Y", T}, {"Y", T}, {"X", T + 1200}}, {"Y", "X"}},
      {{{"Y", T + 1}, {"X", T}}, {}},
  };
  for (const Step& s : steps) {
    const auto before = rig.started->size();
    ASSERT_TRUE(rig.push(Command::PushSubMarketClear, market_clear(s.entries)));
    auto event = rig.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, "quote/sub_market_clear");
    // A notice is about sub-markets, so its event names no counter.
    EXPECT_FALSE(event->counter_id);
    // The whole notice goes out, skipped entries included.
    EXPECT_EQ(event->data.as_object().at(0).value.as_array().size(), s.entries.size());
    if (s.started.empty()) {
      EXPECT_EQ(rig.started->size(), before);
    } else {
      // A notice starts one driver for all the names that passed, in the notice's order: the fifth
      // step adds one element, {"Y", "X"}, not two.
      ASSERT_EQ(rig.started->size(), before + 1);
      EXPECT_EQ(rig.started->back(), s.started);
    }
  }
  // A sub-market time notice never starts anything.
  ASSERT_TRUE(rig.push(Command::PushSubMarketTime, market_clear({{"Z", T}})));
  EXPECT_EQ(rig.next()->type, "quote/sub_market_time");
  // One start each from the first, third and fifth steps. Z was new and would have passed the
  // filter, so the count also shows that command 101 does not run it.
  EXPECT_EQ(rig.started->size(), 3u);
}

TEST(PushTrades, TopicFromTheFirstTradeOnly) {
  struct Case {
    std::vector<std::int32_t> sessions;
    std::string_view topic;
  };
  // {2, 1, 4} goes by its 2 and {0, 2} by its 0, so later trades have no say. Sessions 3 and 7
  // have no topic of their own and fall back to the plain one, as does a push without trades.
  const Case cases[] = {
      {{}, "quote/trades"},         {{1}, "quote/pretrades"},     {{2, 1, 4}, "quote/aftertrades"},
      {{3}, "quote/trades"},        {{4}, "quote/nighttrades"},   {{0, 2}, "quote/trades"},
      {{7}, "quote/trades"},
  };
  for (const Case& c : cases) {
    gw::QuoteTrades m;
    m.set_counter_id("ST/US/AAPL");
    for (auto s : c.sessions) m.add_trades()->set_trade_session(s);
    MarketClearSeen seen;
    auto prepared = prepare_push(Command::PushTrade, proto::encode(m), seen);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->event.type, c.topic) << c.sessions.size();
  }
}

// What the conversion accepts and refuses, seen through the prepared push and its store step.
TEST(PushConversion, BadInputFailsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::uint32_t command;
    std::string body;
    // May stand anywhere in the error text, since the check below uses `find`.
    std::string error_prefix;  // empty: accepted
  };
  // Sixty nines, far more than a 64-bit integer holds. It is used as a turnover, which must not
  // fail the push.
  const std::string absurd(60, '9');
  // The texts are not held to one standard: `last_done` may be letters and the turnover absurd,
  // but the rise must be an integer. "--" and an empty text count as no rise and pass, while "1.5"
  // is refused at its point. The refused rows cover both stages, bodies the decoder rejects and
  // bodies that decode but name no counter.
  const Case cases[] = {
      {"letters in last_done read as no value", Command::PushPrice, detail("ST/HK/1", "abc", "1"), ""},
      {"-- as rise", Command::PushPrice, detail("ST/HK/1", "1", "--"), ""},
      {"empty rise", Command::PushListPrice, detail("ST/HK/1", "1", ""), ""},
      {"absurd turnover", Command::PushPrice, detail("ST/HK/1", "1", "1", absurd), ""},
      {"decimal rise", Command::PushPrice, detail("ST/HK/1", "1", "1.5"), "invalid digit"},
      {"counter that is no counter", Command::PushPrice, detail("garbage", "1", "1"), "no prefix (garbage)"},
      {"depth counter that is no counter", Command::PushDepth,
       [] { gw::QuoteDepth m; m.set_counter_id("nothing"); return proto::encode(m); }(), "no prefix (nothing)"},
      {"undecodable detail", Command::PushPrice, std::string("\x0a\x09x", 3), "failed to decode Protobuf message"},
      {"undecodable order book", Command::PushOrderBook, std::string("\xff", 1), "failed to decode Protobuf message"},
      {"undecodable notice", Command::PushSubMarketClear, std::string("\x0a\x05", 2), "failed to decode Protobuf message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarketClearSeen seen;
    auto prepared = prepare_push(c.command, c.body, seen);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(prepared) << prepared.error();
      StockStore store;
      apply_prepared_push(store, *prepared);
      // The accepted rows all use ST/HK/1, so one fixed counter serves for them. Being accepted
      // includes the store step: a record must exist after it.
      EXPECT_TRUE(store.get(counter("ST/HK/1")));
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_NE(prepared.error().find(c.error_prefix), std::string::npos) << prepared.error();
      // A refused push leaves the filter's memory as it was. This matters for the undecodable
      // notice: had it been remembered, a good notice after it could be held back.
      EXPECT_TRUE(seen.empty());
    }
  }
}

// An empty id and "--" are not errors: both become the counter whose text is "--", which is also
// what a default `Counter()` is, so the record is found under that.
TEST(PushConversion, EmptyCounterIsTheDashCounter) {
  for (std::string_view id : {"", "--"}) {
    MarketClearSeen seen;
    auto prepared = prepare_push(Command::PushPrice, detail(id, "1", "1"), seen);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->event.counter_id->text(), "--");
    StockStore store;
    // Subscribed before the merge, so that the change it causes is already waiting when
    // `try_receive` looks for it.
    auto changes = store.subscribe_stock_changes();
    apply_prepared_push(store, *prepared);
    EXPECT_TRUE(store.get(Counter()));
    // A new record is one change of group 1 with no field name.
    auto message = changes.try_receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->changes, (st::StockChanges{st::StockChange{1, ""}}));
  }
}

// The price pushes' JSON is written field by field; it must be what the library's printer gives.
TEST(PushJson, PricePushesMatchThePrinter) {
  // Values at the edges of their types: a negative and the largest 32-bit integer, a negative
  // timestamp, and 18446744073709551615, which is 2^64 - 1 and would print as -1 if it were taken
  // as signed. The open price holds a non-ASCII character, quotes, a backslash and a newline, to
  // compare the escaping as well.
  gw::QuoteDetail edge;
  edge.set_counter_id("ST/HK/700");
  edge.set_trade_status(-5);
  edge.set_sub_status(2147483647);
  edge.set_timestamp(-1);
  edge.set_total_amount(18446744073709551615ull);
  edge.set_open("\xE4\xB8\xAD \"quoted\" \\ \n");
  edge.set_update_kline(true);
  // The list push is a message of its own, so it gets its own negative values rather than relying
  // on the detail's.
  gw::QuoteList negative;
  negative.set_counter_id("ST/US/AAPL");
  negative.set_quote_src(-21);
  negative.set_sequence(-9);
  struct Case {
    std::uint32_t command;
    std::string body;
  };
  // The four fixtures cover the four price commands. The last row is a message with nothing set,
  // where the two writers must agree on which fields are left out or written at their defaults.
  const Case cases[] = {
      {Command::PushPrice, fixture("QuoteDetail")},
      {Command::PushListPrice, fixture("QuoteList")},
      {Command::PushOptionPrice, fixture("QuoteOptionPrice")},
      {Command::PushOptionListPrice, fixture("QuoteOptionListPrice")},
      {Command::PushPrice, proto::encode(edge)},
      {Command::PushListPrice, proto::encode(negative)},
      {Command::PushPrice, proto::encode(gw::QuoteDetail())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MarketClearSeen seen;
    auto prepared = prepare_push(c.command, c.body, seen);
    ASSERT_TRUE(prepared) << prepared.error();
    // A body does not say which message it is, so the type to print is chosen by the command. The
    // `default` branch stands for 107; a further command in the table needs a branch of its own,
    // or its body would be decoded as an option list price.
    std::expected<util::json::Value, std::string> printed;
    switch (c.command) {
      case Command::PushPrice: printed = proto::dynamic_message_to_json(proto::decode<gw::QuoteDetail>(c.body).value()); break;
      case Command::PushListPrice: printed = proto::dynamic_message_to_json(proto::decode<gw::QuoteList>(c.body).value()); break;
      case Command::PushOptionPrice:
        printed = proto::dynamic_message_to_json(proto::decode<gw::QuoteOptionPrice>(c.body).value());
        break;
      default: printed = proto::dynamic_message_to_json(proto::decode<gw::QuoteOptionListPrice>(c.body).value()); break;
    }
    ASSERT_TRUE(printed);
    // Compares the `data` part alone: the printer knows nothing of the command, topic and counter
    // around it.
    EXPECT_EQ(push_event_data_text(prepared->event), util::json::to_text(*printed));
  }
}

TEST(PushStep, EventFirstThenStoreAndTheNextPushGoesOn) {
  PushRig rig;
  const std::string absurd(60, '9');
  // An absurd turnover must neither fail this push nor keep the next one for the same counter from
  // being handled.
  ASSERT_TRUE(rig.push(Command::PushPrice, detail("ST/HK/90001", "12.5", "1", absurd)));
  ASSERT_TRUE(rig.push(Command::PushPrice, detail("ST/HK/90001", "13", "2", "1", 2)));
  auto first = rig.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "quote/detail");
  EXPECT_EQ(first->body, detail("ST/HK/90001", "12.5", "1", absurd));  // the body moves into the event
  // Takes the second event out, so that the empty channel checked after the failing push below
  // means that it sent nothing.
  ASSERT_TRUE(rig.next());
  // A wire's pushes merge into the process-wide store. The counters from ST/HK/90001 up are each
  // left to one test, so that an expected absence is not spoilt by another test's record.
  auto stored = st::stock_store_get(counter("ST/HK/90001"));
  ASSERT_TRUE(stored);
  // The second push's price has replaced the 12.5 of the first.
  EXPECT_EQ(stored->trading.data.last_done, util::Decimal::parse("13").value());

  // A failing push sends nothing and merges nothing; the next one is handled.
  auto bad = rig.push(Command::PushPrice, detail("ST/HK/90002", "1", "1.5"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(rig.next());
  EXPECT_FALSE(st::stock_store_get(counter("ST/HK/90002")));
  // A good push right after the refused one shows that the failure left nothing behind in the
  // wire.
  ASSERT_TRUE(rig.push(Command::PushOrderBookBrief, fixture("PushOrderBook")));
  EXPECT_EQ(rig.next()->type, "quote/total_view_brief");
}

TEST(PushStep, GoneReceiverFailsEveryPushAndNothingIsMerged) {
  PushRig rig;
  { auto gone = std::move(rig.channel.receiver); }
  // The body is good and would merge. As the send comes first and fails, the store step is not
  // reached, and a consumer cannot find a record whose event it was not given.
  auto failed = rig.push(Command::PushPrice, detail("ST/HK/90003", "1", "1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "channel closed");
  EXPECT_FALSE(st::stock_store_get(counter("ST/HK/90003")));
  // The market-clear memory moves and the driver starts before the send fails.
  EXPECT_FALSE(rig.push(Command::PushSubMarketClear, market_clear({{"HKEX", 1}})));
  EXPECT_EQ(rig.started->size(), 1u);
  EXPECT_EQ(rig.seen.count("HKEX"), 1u);
}

// A consumer's sink: takes, refuses as full, or has ended, as the test sets it.
struct FakeSink final : PushSink {
  // Guards `answer`, `taken` and `asked`: the test changes and reads them while a push may be
  // running in the background.
  std::mutex mutex;
  Take answer = Take::taken;
  std::vector<PushEvent> taken;
  // Counts refused tries too, so a test can tell that a push has reached the sink and is being
  // held.
  std::size_t asked = 0;
  runtime::Notify space;

  // Moves the event out when it takes it and leaves it untouched otherwise. The caller depends on
  // this, as it offers the same event again after `full`.
  Take try_take(PushEvent& event) override {
    std::lock_guard lock(mutex);
    ++asked;
    if (answer == Take::taken) taken.push_back(std::move(event));
    return answer;
  }
  // Completes when the test notifies `space`, not when `answer` changes. A test therefore sets the
  // new answer first and notifies after; the other way round the woken push could meet `full`
  // again.
  runtime::Task<void> room() override { co_await space.notified(); }
  void set(Take next) {
    std::lock_guard lock(mutex);
    answer = next;
  }
  std::size_t asked_count() {
    std::lock_guard lock(mutex);
    return asked;
  }
  // Each taken event as its topic and counter with a space between, "-" for an event without one,
  // in the order taken. It returns a copy, which can be compared after the lock is gone.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : taken) out.push_back(e.type + " " + std::string(e.counter_id ? e.counter_id->text() : "-"));
    return out;
  }
};

// With a sink installed the pushes go there, not into the channel, each merged only once the sink
// has it: a full sink holds the push (and the merge) until there is room, an ended one fails it
// like a gone channel. Without the sink the channel takes them again.
TEST(PushStep, ASinkTakesThePushesAndHoldsThemWhileFull) {
  PushRig rig;
  auto sink = std::make_shared<FakeSink>();
  // Set on a wire already in use: the pushes that follow go to the sink without the wire being
  // made anew, and the end of the test takes it off in the same way.
  rig.wire->push_sink.store(sink);
  ASSERT_TRUE(rig.push(Command::PushPrice, detail("ST/HK/90011", "1", "1")));
  ASSERT_TRUE(rig.push(Command::PushSubMarketTime, market_clear({{"Z", 1}})));
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"quote/detail ST/HK/90011", "quote/sub_market_time -"}));
  // The two pushes went to the sink instead of the channel, not to both.
  EXPECT_FALSE(rig.next());
  EXPECT_TRUE(st::stock_store_get(counter("ST/HK/90011")));

  sink->set(PushSink::Take::full);
  // Started rather than run, because it cannot finish until the sink has room. It uses the wire
  // and `rig.seen` by reference, so the rig has to outlive it.
  auto held = runtime::start(handle_known_push(*rig.wire, [] {
    packets::PushPacket packet;
    packet.command = Command::PushPrice;
    packet.body = detail("ST/HK/90012", "2", "1");
    return packet;
  }(), rig.seen));
  // The two pushes above asked once each, so the third ask is this push meeting the full sink.
  // Before that the checks below could pass merely because it had not begun.
  ASSERT_TRUE(runtime::eventually([&] { return sink->asked_count() >= 3; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(st::stock_store_get(counter("ST/HK/90012"))) << "merged before it was handed over";
  sink->set(PushSink::Take::taken);
  sink->space.notify_one();
  // The thirty seconds are a cap for a failing run; the notification normally ends the wait at
  // once.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(sink->types().back(), "quote/detail ST/HK/90012");
  EXPECT_TRUE(st::stock_store_get(counter("ST/HK/90012")));

  sink->set(PushSink::Take::ended);
  auto failed = rig.push(Command::PushPrice, detail("ST/HK/90013", "1", "1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "channel closed");
  EXPECT_FALSE(st::stock_store_get(counter("ST/HK/90013")));
  // A push that an ended sink turns down does not fall back to the channel: it is lost, with an
  // error.
  EXPECT_FALSE(rig.next());

  rig.wire->push_sink.store(nullptr);
  ASSERT_TRUE(rig.push(Command::PushPrice, detail("ST/HK/90014", "1", "1")));
  EXPECT_EQ(rig.next()->counter_id, counter("ST/HK/90014"));
}

// Over a real socket: an answer read while a push before it waits for room in a full sink stays
// behind that push, and completes once the push has been taken.
TEST(PushStep, AnAnswerNeverOvertakesAPushWaitingForRoom) {
  mc::testing::QuoteGateway gateway;
  // Keeps the gateway from answering this command itself, so the test decides when the answer goes
  // out.
  gateway.silent(Command::QuoteDetail);
  testing::WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto sink = std::make_shared<FakeSink>();
  // Full before it is installed, so that the very first push is held.
  sink->set(PushSink::Take::full);
  w.wire->push_sink.store(sink);

  auto request = runtime::start(wire_request(w.wire, Command::QuoteDetail, std::nullopt, Bytes(), Bytes()));
  // The answer must carry the id the wire chose, or it would not find its entry in the in-flight
  // map, so the request has to have arrived first.
  ASSERT_TRUE(gateway.wait_for_requests(1));
  const auto id = gateway.requests(Command::QuoteDetail).at(0).id;
  // The push and then the answer, on one socket: they are read in this order, which is the order
  // the test expects to be kept.
  ASSERT_TRUE(gateway.push(Command::PushOrderBookBrief, fixture("PushOrderBook")));
  ASSERT_TRUE(gateway.respond(Command::QuoteDetail, id, mc::testing::GatewayAnswer{.body = "\x08\x07"}));
  auto stats = w.wire->connection->statistics.load();
  ASSERT_TRUE(stats);
  // The push is held and the answer has been read: it can only wait in the channel behind the push.
  ASSERT_TRUE(testing::eventually([&] { return sink->asked_count() >= 1 && stats->responses_received.load() >= 1; }));
  // The entry is still in the map and the request unfinished: the answer was read but not matched
  // with its request yet.
  EXPECT_EQ(w.wire->inflight.size(), 1u);
  EXPECT_EQ(request.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  sink->set(PushSink::Take::taken);
  sink->space.notify_one();
  ASSERT_EQ(request.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = request.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "\x08\x07");
  // Taken once, although it was offered again after the refusal.
  EXPECT_EQ(sink->types(), std::vector<std::string>{"quote/total_view_brief ST/US/AAPL"});
}

}  // namespace
}  // namespace engine::ws::binary
