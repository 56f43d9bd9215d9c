/*
 * Exercises the quote refresh and the market-clear driver against a scripted gateway, from single
 * steps up to whole reconnects. A typical test fills the subscription state, runs or spawns the
 * code, and then decodes the gateway's recorded requests to see which counters were fetched and
 * which types were subscribed. Timing is forced rather than awaited: answers are withheld,
 * authentication is gated and the engine clock is moved by hand, so that a release or a push falls
 * at a chosen point. The stock store, delay source and market-clear starter are shared by the
 * whole process, so tests that change them either use ids of their own or put the default back.
 */
#include "engine/ws/dual/refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <set>

#include "engine/components/stock/store/stock_store.h"
#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/watch.h"
#include "engine/ws/dual/dual_test_support_impl.h"
#include "engine/ws/dual/market_clear_driver.h"
#include "engine/ws/state/unsubscribe.h"
#include "engine/ws/state/ws_state.h"

namespace engine::ws::dual {
namespace {

namespace gw = ::zq::quote::gateway;
namespace st = components::stock;
using binary::Command;
using connection::ConnectionState;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using mc::testing::WsServer;
using testing::count_lines;
using testing::eventually;
using testing::PairUnderTest;
using namespace std::chrono_literals;

// `value()` throws on text that does not parse, so a mistyped id fails its test at once.
Counter counter(std::string_view text) { return st::parse_counter(text).value(); }
constexpr SubTypes L = SubTypes::LIST, D = SubTypes::DETAIL;

// The counters of a quote list request (`GetStocksFieldsRequest` or `OptionFieldsRequest`), sorted.
template <class Request>
std::vector<std::string> request_counters(const mc::testing::GatewayRequest& r) {
  // Sorted before returning, so the expectations do not depend on the order in which the state
  // lists its counters.
  auto request = proto::decode<Request>(r.body).value();
  std::vector<std::string> out;
  for (const auto& s : request.securities()) out.push_back(s.counter_id());
  std::ranges::sort(out);
  return out;
}
std::vector<std::string> stock_request_counters(const mc::testing::GatewayRequest& r) {
  return request_counters<gw::GetStocksFieldsRequest>(r);
}
std::vector<std::string> option_request_counters(const mc::testing::GatewayRequest& r) {
  return request_counters<gw::OptionFieldsRequest>(r);
}
// "counter:types" of each pair of a subscribe request, sorted.
std::vector<std::string> subscribe_pairs(const mc::testing::GatewayRequest& r) {
  auto request = proto::decode<gw::SubscribeRequest>(r.body).value();
  std::vector<std::string> out;
  for (const auto& p : request.pairs()) {
    std::string text = p.counter_id() + ":";
    // Each type is followed by a comma, the last one too: types 1 and 2 of `ST/US/AAPL` become
    // `ST/US/AAPL:1,2,`. The types keep their order in the request; just the pairs are sorted.
    for (int t : p.type()) text += std::to_string(t) + ",";
    out.push_back(text);
  }
  std::ranges::sort(out);
  return out;
}

// Runs the refresh to its end on the calling thread, so requests and log lines can be checked
// right after it without polling.
api::http::Result<void> refresh(DualWs& dual, bool resubscribe, RefreshSelection selection = select_everything()) {
  return runtime::run(dual_refresh(dual, std::move(selection), resubscribe));
}

// A pair opened on the scripted gateway; every quote list answers empty.
struct OpenPair {
  // Members are destroyed in reverse order, so the pair goes first, while the servers it is
  // connected to still exist. Keep the pair last.
  QuoteGateway gateway;
  WsServer text_server;
  PairUnderTest pair{false};
  OpenPair() {
    EXPECT_TRUE(pair.open(gateway.url("/"), text_server.url("/")));
    // Waits for the first ready Open, so that a test starts from a settled pair and effects of the
    // opening do not mix with its own.
    EXPECT_TRUE(eventually([&] { return pair.ready_count(ConnectionState::Open) == 1; }));
  }
  DualWs& dual() { return *pair.dual; }
};

TEST(DualRefresh, NothingSubscribedSendsAndLogsNothing) {
  log::LogCapture capture;
  OpenPair p;
  // Opening logs under the same target that is checked below, so those lines are removed first.
  capture.clear();
  // A series is registered so that clearing it can be observed. The store is shared with other
  // tests, which is why the next check asks for at least one, not exactly one.
  st::ensure_stock_store().register_kline(counter("ST/HK/700"), st::KlineSeries{});
  ASSERT_GE(st::ensure_stock_store().registered_count(), 1u);
  runtime::run([](DualWs* d) -> runtime::Task<bool> {
    co_await refresh_after_reconnect(*d);
    co_return true;
  }(&p.dual()));
  EXPECT_TRUE(p.gateway.requests().empty());
  for (const auto& e : capture.events()) EXPECT_NE(e.target, "engine::ws::dual") << e.message;
  // Success, even with nothing subscribed: the live candles are dropped.
  EXPECT_EQ(st::ensure_stock_store().registered_count(), 0u);
}

TEST(DualRefresh, SocketNotOpenSkipsWithOneLine) {
  log::LogCapture capture;
  PairUnderTest pair(false);
  // The state is set by hand and no server is involved. A counter has to be subscribed as well:
  // with an empty state the refresh returns before it looks at the socket, and the line would be
  // missing.
  connection::store_connection_state(*pair.dual->binary()->wire->connection, ConnectionState::Reconnecting);
  state::ws_state_add(pair.dual->subscription_state, std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L}});
  ASSERT_TRUE(refresh(*pair.dual, true));
  EXPECT_EQ(count_lines(capture, "binary ws is not ready, skip refresh quote"), 1u);
  EXPECT_EQ(count_lines(capture, "refresh binary"), 0u);
}

TEST(DualRefresh, OptionsOnlyThenSubscribeWithWantedBits) {
  log::LogCapture capture;
  OpenPair p;
  const auto option = counter("OP/US/AAPL240119C190000");
  // Two options in different standing: one subscribed with DETAIL, the other merely requested with
  // LIST. Both must be fetched, since the refresh covers wanted bits as well as subscribed ones.
  state::ws_state_add(p.dual().subscription_state, std::vector<SubscriptionEntry>{{option, D}});
  // Only wanted: refreshed and subscribed with the wanted bits.
  state::ws_state_note_requests(p.dual().subscription_state,
                                std::vector<SubscriptionEntry>{{counter("OP/US/TSLA240119C100000"), L}}, false);
  ASSERT_TRUE(refresh(p.dual(), true));
  // With no stock among the counters, no stock list request goes out at all, not even an empty
  // one.
  EXPECT_TRUE(p.gateway.requests(Command::QuoteList).empty());
  auto options = p.gateway.requests(Command::QuoteOptionList);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(option_request_counters(options[0]),
            (std::vector<std::string>{"OP/US/AAPL240119C190000", "OP/US/TSLA240119C100000"}));
  auto subscribes = p.gateway.requests(Command::SubscribeQuote);
  ASSERT_EQ(subscribes.size(), 1u);
  // For an option the LIST bit goes out as type 3, where a stock's goes out as 1 in the tests
  // below; DETAIL is 2 for both.
  EXPECT_EQ(subscribe_pairs(subscribes[0]),
            (std::vector<std::string>{"OP/US/AAPL240119C190000:2,", "OP/US/TSLA240119C100000:3,"}));
  EXPECT_EQ(count_lines(capture, "refresh binary quotes: "), 1u);
  EXPECT_EQ(count_lines(capture, "refresh binary subscriptions: "), 1u);
  // The subscription state is not changed by the refresh.
  auto snapshot = state::ws_state_snapshot(p.dual().subscription_state);
  EXPECT_EQ(snapshot.size(), 2u);
  // The pointer from `entry` is valid under the lock, so the guard is held while `wanted` is read.
  // The bit must still be wanted, although a subscribe has gone out for it.
  auto locked = p.dual().subscription_state.lock();
  EXPECT_EQ(locked.entry(counter("OP/US/TSLA240119C100000"))->wanted, L);
}

TEST(DualRefresh, RejectedCountersBecomeEventsInAnswerOrderAndStay) {
  OpenPair p;
  gw::SubscribeResponse answer;
  // AAPL is rejected before 700, the reverse of the order in which they are added to the state
  // below, so the order of the events can be told apart from the state's.
  auto* first = answer.add_rejected();
  first->set_counter_id("ST/US/AAPL");
  first->add_type(gw::LIST_PRICE);
  auto* second = answer.add_rejected();
  second->set_counter_id("ST/HK/700");
  second->add_type(gw::DETAIL_PRICE);
  GatewayAnswer rejecting;
  rejecting.body = proto::encode(answer);
  p.gateway.answer(Command::SubscribeQuote, std::move(rejecting));
  state::ws_state_add(p.dual().subscription_state,
                      std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L | D}, {counter("ST/US/AAPL"), L}});
  // A rejection is part of a good answer, so the refresh succeeds; what was refused is told
  // through events alone.
  ASSERT_TRUE(refresh(p.dual(), true));
  // The events reach the reader through a channel, so they may arrive a little after the refresh
  // has returned.
  ASSERT_TRUE(eventually([&] { return p.pair.pushes().size() == 2; }));
  auto pushes = p.pair.pushes();
  EXPECT_EQ(pushes[0].type, "rejected");
  EXPECT_EQ(pushes[0].counter_id, counter("ST/US/AAPL"));
  EXPECT_EQ(pushes[1].counter_id, counter("ST/HK/700"));
  EXPECT_EQ(state::ws_state_snapshot(p.dual().subscription_state).size(), 2u);
  ASSERT_EQ(p.gateway.requests(Command::QuoteList).size(), 1u);
  EXPECT_EQ(stock_request_counters(p.gateway.requests(Command::QuoteList)[0]),
            (std::vector<std::string>{"ST/HK/700", "ST/US/AAPL"}));
}

TEST(DualRefresh, FailedStockFetchStopsBeforeTheSubscribeAndKeepsTheCandles) {
  log::LogCapture capture;
  OpenPair p;
  // Both fetches fail, with different codes and texts, so the logged line shows which of the two
  // errors was passed on.
  p.gateway.error(Command::QuoteList, 3, 500100, "busy");
  p.gateway.error(Command::QuoteOptionList, 3, 500200, "also busy");
  state::ws_state_add(p.dual().subscription_state, std::vector<SubscriptionEntry>{
                                                        {counter("ST/HK/700"), L}, {counter("OP/US/AAPL240119C190000"), L}});
  // This series must survive: after a failed refresh the old candles are kept.
  st::ensure_stock_store().register_kline(counter("ST/HK/700"), st::KlineSeries{});
  runtime::run([](DualWs* d) -> runtime::Task<bool> {
    co_await refresh_after_reconnect(*d);
    co_return true;
  }(&p.dual()));
  EXPECT_TRUE(p.gateway.requests(Command::SubscribeQuote).empty());
  EXPECT_EQ(count_lines(capture, "fail to renew binary client: "), 1u);
  bool stock_error = false;
  for (const auto& e : capture.events())
    if (e.message.starts_with("fail to renew binary client: ")) stock_error = e.message.find("busy(500100)") != std::string::npos;
  EXPECT_TRUE(stock_error) << "the stock fetch's error is the one reported";
  EXPECT_GE(st::ensure_stock_store().registered_count(), 1u);
  // Removed by hand, because the failed refresh left the series in a store that later tests share.
  st::ensure_stock_store().clear_registered_klines();

  // With the option fetch alone failing, its error ends the refresh all the same.
  p.gateway.answer(Command::QuoteList, GatewayAnswer{});
  auto option_failed = refresh(p.dual(), true);
  ASSERT_FALSE(option_failed);
  EXPECT_TRUE(p.gateway.requests(Command::SubscribeQuote).empty());
}

TEST(DualRefresh, WithoutResubscribeStopsAfterTheQuotes) {
  log::LogCapture capture;
  OpenPair p;
  state::ws_state_add(p.dual().subscription_state, std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L}});
  // The same state with `true` would lead to a subscribe; here the quote request must be the last
  // thing sent.
  ASSERT_TRUE(refresh(p.dual(), false));
  EXPECT_EQ(p.gateway.requests(Command::QuoteList).size(), 1u);
  EXPECT_TRUE(p.gateway.requests(Command::SubscribeQuote).empty());
  EXPECT_EQ(count_lines(capture, "refresh binary subscriptions: "), 0u);
}

// A release made while the refresh waits for its quotes stays released: the subscribe that follows
// carries only the bits the state still holds, and none at all when nothing is left.
TEST(DualRefresh, ReleaseDuringTheFetchIsNotSubscribedAgain) {
  // `released` is taken away while the quotes are outstanding, and `subscribed` is what the later
  // request must carry. AAPL starts with LIST and DETAIL: releasing DETAIL leaves `ST/US/AAPL:1,`,
  // and releasing both removes it from the request.
  struct Case {
    const char* name;
    std::vector<SubscriptionEntry> released;
    std::vector<std::string> subscribed;  // empty: no subscribe request
  };
  const Case cases[] = {
      {"whole counter", {{counter("ST/US/AAPL"), L | D}}, {"ST/HK/700:1,"}},
      {"one bit", {{counter("ST/US/AAPL"), D}}, {"ST/HK/700:1,", "ST/US/AAPL:1,"}},
      {"everything", {{counter("ST/HK/700"), L}, {counter("ST/US/AAPL"), L | D}}, {}},
      {"nothing", {}, {"ST/HK/700:1,", "ST/US/AAPL:1,2,"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPair p;
    // The gateway records the request without answering it, which holds the refresh between its
    // snapshot and its subscribe for as long as the test needs.
    p.gateway.silent(Command::QuoteList);
    state::ws_state_add(p.dual().subscription_state,
                        std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L}, {counter("ST/US/AAPL"), L | D}});
    // Empty until the refresh has finished. Ownership is shared with the spawned task, so the task
    // can still write its result if an assertion ends the test early.
    auto outcome = std::make_shared<std::optional<bool>>();
    auto refreshing = runtime::spawn([](DualWs* d, std::shared_ptr<std::optional<bool>> out) -> runtime::Task<void> {
      auto r = co_await dual_refresh(*d, select_everything(), true);
      *out = r.has_value();
    }(&p.dual(), outcome));
    // Once the request has arrived, the snapshot has certainly been taken, so the release below
    // comes after it.
    ASSERT_TRUE(eventually([&] { return p.gateway.requests(Command::QuoteList).size() == 1; }));

    // The release, confirmed by the gateway, while the quote list is unanswered.
    state::BinaryRequest confirm = [](std::uint32_t, std::string, state::SendTurn) -> runtime::Task<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>();
    };
    // Run to completion, so the state has forgotten the released bits before the quotes are
    // answered.
    runtime::run([](DualWs* d, std::vector<SubscriptionEntry> released, state::BinaryRequest request) -> runtime::Task<bool> {
      co_await state::stock_store_unsubscribe(d->subscription_state, std::move(released), std::move(request),
                                              st::ensure_stock_store());
      co_return true;
    }(&p.dual(), c.released, confirm));

    // The answer is addressed by the id of the recorded request, as the client matches answers to
    // requests by it.
    const auto asked = p.gateway.requests(Command::QuoteList).at(0);
    ASSERT_TRUE(p.gateway.respond(Command::QuoteList, asked.id, GatewayAnswer{}));
    // The result is read after the task has ended, so the optional is not read while it is being
    // written.
    ASSERT_TRUE(eventually([&] { return refreshing.is_finished(); }));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(**outcome);
    auto subscribes = p.gateway.requests(Command::SubscribeQuote);
    // An empty expectation means that no request was sent, which is stricter than a request with
    // no pairs.
    if (c.subscribed.empty()) {
      EXPECT_TRUE(subscribes.empty());
    } else {
      ASSERT_EQ(subscribes.size(), 1u);
      EXPECT_EQ(subscribe_pairs(subscribes[0]), c.subscribed);
    }
  }
}

TEST(MarketClearDriver, JitterAndNoticeTexts) {
  // The start values are crossed over, the lower bound starting at the top and the upper at the
  // bottom, so the first draw replaces both.
  std::int64_t low = 60000, high = 5000;
  for (int i = 0; i < 20000; ++i) {
    const auto ms = draw_market_clear_jitter().count();
    low = std::min(low, ms);
    high = std::max(high, ms);
  }
  EXPECT_GE(low, 5000);
  EXPECT_LE(high, 60000);
  // The range has 55001 values, and 1000 of them lie below 6000, so about 364 of the 20000 draws
  // should land there, and as many above 59000. Missing either zone by chance is practically
  // impossible.
  EXPECT_LT(low, 6000);
  EXPECT_GT(high, 59000);

  EXPECT_EQ(market_clear_notice_text(MarketClearNotice(components::markets::parse_market_region("HK"))), "HK");
  EXPECT_EQ(market_clear_notice_text(MarketClearNotice(std::vector<std::string>{"A", "B"})), R"(["A", "B"])");
}

TEST(MarketClearDriver, Selections) {
  auto& store = st::ensure_stock_store();
  auto with_sub_market = [&](std::string_view id, std::string sub_market) {
    // The callback edits the record in place and reports no changes, as the test needs nothing
    // beyond the stored sub-market. The numeric ids are ones the other tests here do not use,
    // because the store outlives each test.
    store.update_stock(counter(id), [&](st::Stock& s) {
      s.stock_data.sub_market = sub_market;
      return st::StockChanges{};
    });
  };
  with_sub_market("ST/HK/90101", "HKEX");
  with_sub_market("ST/HK/90102", "HKGEM");
  with_sub_market("ST/US/90103", "USAA");
  // The last two have no sub-market set by this test: `ST/HK/90104` shows that an HK name does not
  // pick a counter without one, and `ST/SH/600000` can be picked by region alone.
  const std::vector<Counter> all{counter("ST/HK/90101"), counter("ST/HK/90102"), counter("ST/US/90103"),
                                 counter("ST/HK/90104"), counter("ST/SH/600000")};
  auto texts = [](const std::vector<Counter>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.emplace_back(c.text());
    return out;
  };
  struct Case {
    MarketClearNotice notice;
    std::vector<std::string> picked;
  };
  // Region CN covers the SH market. In the row with two names the notice lists HKGEM first, yet
  // 90101 comes before 90102: the result follows the order of the counters, not of the names.
  const Case cases[] = {
      {components::markets::parse_market_region("US"), {"ST/US/90103"}},
      {components::markets::parse_market_region("CN"), {"ST/SH/600000"}},
      {std::vector<std::string>{"HKEX"}, {"ST/HK/90101"}},
      {std::vector<std::string>{"HKGEM", "HKEX"}, {"ST/HK/90101", "ST/HK/90102"}},
      {std::vector<std::string>{"USAA"}, {"ST/US/90103"}},
      {std::vector<std::string>{"SGX"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(market_clear_notice_text(c.notice));
    EXPECT_EQ(texts(market_clear_selection(c.notice)(all)), c.picked);
  }
}

// The driver waits its jitter on the engine clock: nothing before it, the refresh attempt right at
// it (here the socket is not open, so the attempt is the one info line).
TEST(MarketClearDriver, NothingBeforeTheJitterAndDoneAtIt) {
  // One pair and one clock for both rounds: tearing a pair down between them would cancel its
  // tasks while the next round counts armed timers.
  PairUnderTest pair(false);
  // The counter and the state that is not Open are both needed: without the counter the refresh
  // would end silently, and its moment could not be observed.
  state::ws_state_add(pair.dual->subscription_state, std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L}});
  connection::store_connection_state(*pair.dual->binary()->wire->connection, ConnectionState::Reconnecting);
  runtime::ClockControl clock;
  for (auto jitter : {5000ms, 60000ms}) {
    SCOPED_TRACE(jitter.count());
    log::LogCapture capture;
    set_market_clear_jitter_source([jitter] { return jitter; });
    // Timers of other tasks may be armed already, so the driver's own is recognised as one more
    // than this count.
    const auto armed = runtime::armed_timers();
    auto driver = runtime::spawn(dual_market_clear_driver(*pair.dual, MarketClearNotice(std::vector<std::string>{"HKEX"})));
    // The clock must not move before the sleep is armed; a timer armed afterwards would count from
    // the advanced time and still be pending at the end.
    ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
    // The delay was drawn before the timer was armed, so the default can be restored while the
    // driver sleeps.
    set_market_clear_jitter_source({});
    // Whole seconds print without a fraction, and 60000 ms reads `60s`, not one minute.
    EXPECT_TRUE(capture.contains(fmt::format(R"(receive market clear for ["HKEX"] with jitter {}s)", jitter.count() / 1000)));
    // Stops one millisecond short, at 4999 or 59999 ms, where the refresh must not have been
    // tried. The single millisecond added next reaches the deadline.
    clock.advance(jitter - 1ms);
    EXPECT_EQ(count_lines(capture, "binary ws is not ready"), 0u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return driver.is_finished(); }));
    EXPECT_EQ(count_lines(capture, "binary ws is not ready, skip refresh quote"), 1u);
  }
}

TEST(MarketClearDriver, FractionalJitterPrintsWithItsFraction) {
  log::LogCapture capture;
  PairUnderTest pair(false);
  runtime::ClockControl clock;
  set_market_clear_jitter_source([] { return 12345ms; });
  auto driver = runtime::spawn(dual_market_clear_driver(*pair.dual, MarketClearNotice(components::markets::parse_market_region("HK"))));
  // The line is written before the sleep, so the clock need not be advanced; the driver is left
  // waiting.
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "receive market clear for ") == 1; }));
  set_market_clear_jitter_source({});
  EXPECT_TRUE(capture.contains("receive market clear for HK with jitter 12.345s"));
}

// What the gateway holds on one connection after its subscribe and unsubscribe requests, in the
// order they arrived: "counter:type".
std::set<std::string> held_on(const QuoteGateway& gateway, std::uint64_t connection) {
  std::set<std::string> held;
  for (const auto& r : gateway.requests()) {
    if (r.connection_id != connection) continue;
    if (r.command == Command::SubscribeQuote) {
      const auto request = proto::decode<gw::SubscribeRequest>(r.body).value();
      for (const auto& p : request.pairs())
        for (int t : p.type()) held.insert(p.counter_id() + ":" + std::to_string(t));
    } else if (r.command == Command::UnsubscribeQuote) {
      const auto request = proto::decode<gw::UnsubscribeRequest>(r.body).value();
      for (const auto& p : request.pairs())
        for (int t : p.type()) held.erase(p.counter_id() + ":" + std::to_string(t));
    }
  }
  return held;
}

// A binary authentication that waits while the test keeps the gate shut.
struct AuthGate {
  // Starts open, so the first connection authenticates without delay and a test shuts the gate
  // when it needs to.
  runtime::WatchSender<bool> open = std::move(runtime::Watch<bool>(true).sender);
  std::atomic<int> runs{0};

  static binary::ConnectRunner runner(std::shared_ptr<AuthGate> gate) {
    return [gate](binary::WirePtr, std::shared_ptr<binary::SharedOtpSession>) -> runtime::Task<bool> {
      // Counted before the wait, so a test can tell that an authentication has begun and is being
      // held.
      gate->runs.fetch_add(1);
      auto seen = gate->open.subscribe();
      // Reading also marks the value as seen, so a change made between this check and the wait
      // still wakes `changed()`. When `changed()` reports failure the authentication fails as
      // well, instead of waiting without end.
      while (!seen.borrow_and_mark())
        if (!co_await seen.changed()) co_return false;
      co_return true;
    };
  }
};

// The wait is bounded, so requests that block each other fail the test instead of hanging it.
template <class T>
bool finished(std::future<T>& f) {
  return f.wait_for(20s) == std::future_status::ready;
}

// The socket drops and comes back; while its authentication is held back, a subscribe is decided
// (its request waits for the socket) and then a release of the same bits. Once the socket is ready
// the gateway must get the release after the subscribe, and the refresh after the reopening must
// not send the released bits again: the new connection ends up holding only what is still wanted.
// Several rounds, as the two requests' tasks may run on different threads.
TEST(DualEndToEnd, AReleaseDecidedWhileTheSocketReopensIsNotOvertaken) {
  QuoteGateway gateway;
  WsServer text_server;
  auto gate = std::make_shared<AuthGate>();
  PairUnderTest pair(true, AuthGate::runner(gate));
  ASSERT_TRUE(pair.open(gateway.url("/"), text_server.url("/")));
  // The refresh for the first opening has to be over, or the counts taken in the first round could
  // include it.
  ASSERT_TRUE(eventually([&] { return pair.refreshes->load() == 1; }));
  DualRemountOperations operations(*pair.dual);
  const Counter kept = counter("ST/HK/700");
  const Counter released = counter("ETF/HK/2800");
  // This subscription stays throughout and is the one entry the gateway must hold at the end of
  // each round.
  ASSERT_TRUE(runtime::run(ws_state_subscribe(*pair.dual, std::vector<SubscriptionEntry>{{kept, L}})));
  runtime::ClockControl clock;
  // Returns a copy made under the lock, as the entry may change or vanish once the lock is
  // released. An unknown counter reads as empty masks.
  auto masks = [&](const Counter& c) {
    auto locked = pair.dual->subscription_state.lock();
    const auto* m = locked.entry(c);
    return m ? *m : state::SubscriptionMasks{};
  };

  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    // Shut before the drop; otherwise the reopened socket could authenticate before anything had
    // been queued behind it.
    gate->open.send_replace(false);
    // Both counts only grow from round to round, so progress is measured against their values at
    // the start of the round.
    const int runs = gate->runs.load();
    const int refreshes = pair.refreshes->load();
    ASSERT_TRUE(gateway.server().drop(gateway.server().connection_ids().back()));
    // The supervisor looks at a reopened socket again only after its settling pause.
    ASSERT_TRUE(eventually([&] {
      // Time is moved in small steps on each poll, because a pause may be armed after an earlier
      // step. A rise in `runs` means that the new socket is now held at the gate.
      clock.advance(250ms);
      return gate->runs.load() > runs;
    }));

    auto parked = runtime::parked_waits();
    auto subscribing = runtime::start(ws_state_subscribe(*pair.dual, std::vector<SubscriptionEntry>{{released, D}}));
    // Two things must be true: the bits are noted as wanted, so the subscribe is decided, and one
    // more task is parked, so its request is waiting for the socket.
    ASSERT_TRUE(eventually([&] { return masks(released).wanted == D && runtime::parked_waits() > parked; }));
    // Taken again, so that the parked subscribe is included and a further rise belongs to the
    // release.
    parked = runtime::parked_waits();
    auto releasing = runtime::start([](DualRemountOperations& ops, std::vector<SubscriptionEntry> entries) -> runtime::Task<bool> {
      co_await ops.unsubscribe(std::move(entries));
      co_return true;
    }(operations, std::vector<SubscriptionEntry>{{released, D}}));
    // Decided, or waiting for its turn.
    ASSERT_TRUE(eventually([&] { return !masks(released).unsubscribing.empty() || runtime::parked_waits() > parked; }));

    // Until here the gateway has received neither request on the new connection; opening the gate
    // lets both go, together with the refresh that follows the reopening.
    gate->open.send_replace(true);
    ASSERT_TRUE(finished(subscribing));
    // The subscribe succeeds although its bits are released right afterwards: being overtaken by a
    // later decision is not a failure.
    EXPECT_TRUE(subscribing.get());
    ASSERT_TRUE(finished(releasing));
    // The refresh is the last step that could send the released bits again, so the gateway's view
    // is judged after it has ended.
    ASSERT_TRUE(eventually([&] { return pair.refreshes->load() > refreshes; }));
    // The newest connection is the reopened one. `ST/HK/700:1` reaches it through the refresh, as
    // the original subscribe went to an earlier connection.
    EXPECT_EQ(held_on(gateway, gateway.server().connection_ids().back()), (std::set<std::string>{"ST/HK/700:1"}));
    // The entry is gone altogether, so the next round starts from the same state as this one.
    EXPECT_EQ(pair.dual->subscription_state.lock().entry(released), nullptr);
  }
}

// The whole road: the pair opens on the gateway, the binary socket drops and comes back, the
// quotes are fetched again and the subscriptions sent again; then a market-clear push brings,
// after its jitter on the engine clock, one QuoteList for the cleared sub-market's counter only.
TEST(DualEndToEnd, ReconnectRefreshesThenMarketClearFetchesTheAffectedCountersOnly) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WsServer text_server;
  PairUnderTest pair(true);
  // Without this the push would start its driver on the process-wide pair, which is not connected
  // to this gateway.
  install_market_clear_driver(*pair.dual);
  ASSERT_TRUE(pair.open(gateway.url("/"), text_server.url("/")));
  ASSERT_TRUE(eventually([&] { return pair.refreshes->load() == 1; }));  // nothing to refresh yet
  // A direct subscribe fetches no quotes, so the first quote list request seen later must come
  // from the reconnect.
  ASSERT_TRUE(runtime::run(ws_state_subscribe(
      *pair.dual, std::vector<SubscriptionEntry>{{counter("ST/HK/700"), L}, {counter("ST/US/AAPL"), L | D}})));
  ASSERT_EQ(gateway.requests(Command::SubscribeQuote).size(), 1u);
  EXPECT_TRUE(gateway.requests(Command::QuoteList).empty());

  ASSERT_TRUE(gateway.server().drop(gateway.server().connection_ids().at(0)));
  // The first opening counted one ready Open and the reopening counts the second, whereas the
  // current state alone could not tell the two apart.
  ASSERT_TRUE(eventually([&] { return pair.ready_count(ConnectionState::Open) == 2; }));
  EXPECT_GE(pair.ready_count(ConnectionState::Reconnecting), 1u);
  ASSERT_TRUE(eventually([&] { return pair.refreshes->load() == 2; }));
  ASSERT_EQ(gateway.requests(Command::QuoteList).size(), 1u);
  EXPECT_EQ(stock_request_counters(gateway.requests(Command::QuoteList)[0]),
            (std::vector<std::string>{"ST/HK/700", "ST/US/AAPL"}));
  // Index 0 is the subscribe made by the test; index 1 is the one sent by the refresh, with the
  // same bits.
  EXPECT_EQ(subscribe_pairs(gateway.requests(Command::SubscribeQuote)[1]),
            (std::vector<std::string>{"ST/HK/700:1,", "ST/US/AAPL:1,2,"}));

  // The stock store knows which sub-market each counter trades on.
  st::ensure_stock_store().update_stock(counter("ST/HK/700"), [](st::Stock& s) {
    // `HKEX` begins with the market HK and equals the record, so 700 will be picked. AAPL is given
    // `USAA` below and must be left out.
    s.stock_data.sub_market = "HKEX";
    return st::StockChanges{};
  });
  st::ensure_stock_store().update_stock(counter("ST/US/AAPL"), [](st::Stock& s) {
    s.stock_data.sub_market = "USAA";
    return st::StockChanges{};
  });
  // Taken over after the reconnect, whose pauses ran on ordinary time. It must happen before the
  // push, so that the driver's sleep is armed on the controlled clock.
  runtime::ClockControl clock;
  set_market_clear_jitter_source([] { return 5000ms; });
  gw::QuoteMarketTime notice;
  auto* entry = notice.add_market_status();
  entry->set_sub_market("HKEX");
  entry->set_timestamp(1700000000);
  // Counted before the push, so the timer awaited below is one that the push brought about.
  const auto armed = runtime::armed_timers();
  ASSERT_TRUE(gateway.push(Command::PushSubMarketClear, proto::encode(notice)));
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "receive market clear for [\"HKEX\"]") == 1; }));
  // The log line comes before the sleep, so seeing it is not enough; the timer must be armed
  // before the clock moves.
  ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
  set_market_clear_jitter_source({});
  // The push is also passed on to the pair's reader as an event, and that does not wait for the
  // delay.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : pair.pushes())
      if (e.type == "quote/sub_market_clear") return true;
    return false;
  }));
  // Still the single request from the reconnect: the delay has not passed, as the clock has not
  // been moved.
  EXPECT_EQ(gateway.requests(Command::QuoteList).size(), 1u);
  // Exactly the scripted delay of 5000 ms.
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return gateway.requests(Command::QuoteList).size() == 2; }));
  EXPECT_EQ(stock_request_counters(gateway.requests(Command::QuoteList)[1]), (std::vector<std::string>{"ST/HK/700"}));
  // One subscribe by the test and one by the reconnect; the market clear adds a fetch but no
  // subscribe.
  EXPECT_EQ(gateway.requests(Command::SubscribeQuote).size(), 2u);
  // The starter is process-wide and refers to this pair, so it is replaced before the test's own
  // objects go away.
  install_default_market_clear_driver();
}

}  // namespace
}  // namespace engine::ws::dual
