/*
 * Runs the quote tasks against a scripted gateway and checks what they leave behind: typed
 * results, store contents, recorded subscriptions, push events and the order of requests.
 * `Harness` supplies the parts and two kinds of context, one that notes through a callback and one
 * that uses the shared state. The shared-state tests run the same steps over the list from
 * `subscribing_requests`. The release test keeps the gateway silent and answers by hand, which
 * fixes the order in which requests, releases and answers meet.
 */
#include "engine/ws/binary/client/tasks.h"

#include <gtest/gtest.h>

#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/subscribe.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "engine/ws/state/unsubscribe.h"
#include "engine/ws/state/ws_state.h"

namespace engine::ws::binary::client {
namespace {

using components::stock::parse_counter;
using components::stock::SubscriptionStore;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::eventually;
using testing::WireUnderTest;

// Throws when the text does not parse, so a test cannot go on with an empty counter by mistake.
Counter counter(std::string_view text) { return parse_counter(text).value(); }

// A wire on a scripted gateway with a private store, subscription store and a note recorder.
struct Harness {
  // With `open` false the wire has no transport, and a request fails at once with the not-ready
  // error.
  explicit Harness(bool open = true) {
    if (open) EXPECT_TRUE(w.open(gateway.url()));
  }
  // Sets no shared state, so the tasks note through the callback. The callback captures `this`, so
  // the harness has to outlive a task that runs on this context.
  QuoteTaskContext context() {
    return QuoteTaskContext{BinaryClient{{}, w.wire, {}}, &store, &subscriptions,
                            [this](std::span<const SubscriptionEntry> entries, bool ok) {
                              for (const auto& e : entries) notes.emplace_back(e, ok);
                            }};
  }
  // What the binding's owner holds for the counter.
  SubTypes held(const Counter& c) {
    // Reads by releasing, with a mask that covers the low 16 bits. What it reports is no longer
    // held afterwards, so a second call for the same counter would not see it again.
    std::vector<SubscriptionEntry> all{{c, SubTypes::from_bits(0xFFFF)}};
    auto released = subscriptions.release(binding_owner, all);
    return released.empty() ? SubTypes() : released[0].sub_types;
  }

  // The binding's context: the tasks ask and note in the shared state.
  QuoteTaskContext shared_context() {
    // The note callback stays set here, so an empty `notes` in a test shows that the shared state
    // took its place.
    QuoteTaskContext ctx = context();
    ctx.subscription_state = &state;
    return ctx;
  }
  state::SubscriptionMasks masks(const Counter& c) {
    // The masks are copied out while the lock is held. A counter without an entry reads as empty
    // masks, so a test that must tell the two apart has to look at `entry` itself.
    auto locked = state.lock();
    auto* m = locked.entry(c);
    return m ? *m : state::SubscriptionMasks{};
  }
  // The state's subscribe and the release's request, on this socket.
  state::SubscribeRequest subscribe_on_wire() {
    // A lambda's captures live in the closure and not in the coroutine's frame, so the function
    // object has to exist until the coroutine has read `wire` from it. The same holds for
    // `request_on_wire`.
    return [wire = w.wire](std::vector<SubscriptionEntry> entries,
                           state::SendTurn turn) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
      BinaryClient client{{}, wire, {}};
      auto rejected = co_await binary_ws_subscribe(client, std::move(entries), std::move(turn));
      co_return rejected;
    };
  }
  state::BinaryRequest request_on_wire() {
    return [wire = w.wire](std::uint32_t command, std::string body,
                           state::SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
      auto answer = co_await wire_request(wire, command, std::nullopt, std::move(body), Bytes(), WireGate::Ready,
                                          std::move(turn));
      // This request type carries its error as text, so the `ApiError` is flattened to its display
      // form.
      if (!answer) co_return std::unexpected(api::http::api_error_display(answer.error()));
      co_return std::expected<void, std::string>();
    };
  }

  // Members are destroyed in reverse order, so the wire goes before the gateway it is connected
  // to.
  QuoteGateway gateway;
  WireUnderTest w;
  StockStore store;
  SubscriptionStore subscriptions;
  std::vector<std::pair<SubscriptionEntry, bool>> notes;
  state::SubscriptionState state;
};

// Builds an encoded answer of `n` candles with equal prices, one minute apart: for 3 they stand at
// 1700000000, 1700000060 and 1700000120.
std::string klines(int n) {
  gw::KlineResponse answer;
  for (int i = 0; i < n; ++i) {
    auto* k = answer.add_klines();
    k->set_open("10");
    k->set_close("11");
    k->set_high("12");
    k->set_low("9");
    k->set_timestamp(1700000000 + 60 * i);
  }
  return proto::encode(answer);
}

// The same three-row answer serves all cases, so only `registered` and the timestamp decide what
// reaches the store. Each case has its own counter, which keeps an earlier registration from
// hiding a wrong one.
TEST(QuoteTasks, KlineRowsAndRegistration) {
  Harness h;
  h.gateway.answer(Command::QuoteKline, GatewayAnswer{.body = klines(3)});
  struct Case {
    const char* counter;
    bool registered;
    std::int64_t timestamp;
    std::size_t candles;  // registered; nothing registered when absent
    bool stored;
  };
  const Case cases[] = {
      {"ST/HK/700", true, 0, 2, true},
      {"ST/HK/5", true, 1700000000, 0, false},
      {"ST/HK/6", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    KlineParams params{.counter_id = counter(c.counter), .line_num = 3, .timestamp = c.timestamp,
                       .registered = c.registered};
    auto rows = runtime::run(quote_kline_task(h.context(), params));
    ASSERT_TRUE(rows) << c.counter;
    EXPECT_EQ(rows->size(), 3u);
    auto reg = h.store.registered(counter(c.counter));
    EXPECT_EQ(reg.has_value(), c.stored) << c.counter;
    // Counts the registered series, not the candles inside it.
    if (reg) EXPECT_EQ(reg->klines.size(), 1u);
  }
  // Index 0 is the request of the first case, hence the counter `ST/HK/700`. The line type is the
  // default `per_minute`, which goes out as 1.
  auto sent = proto::decode<gw::KlineRequest>(h.gateway.requests(Command::QuoteKline)[0].body).value();
  EXPECT_TRUE(sent.new_version_kline());
  EXPECT_EQ(sent.line_type(), 1u);
  EXPECT_EQ(sent.counter_id(), "ST/HK/700");
}

// The capture is set up before the task runs, or the error line would be missed. The line must
// hold both the error and the request, so that a failure can be traced to its parameters.
TEST(QuoteTasks, KlineFailureIsLoggedWithTheRequest) {
  log::LogCapture capture;
  Harness h(false);
  auto rows = runtime::run(quote_kline_task(h.context(), KlineParams{.counter_id = counter("ST/HK/700")}));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), api::http::ws_not_ready_error());
  EXPECT_EQ(testing::count_prefix(capture, "quote kline err WebSocket response error: "), 1u);
  bool with_request = false;
  for (const auto& e : capture.events()) with_request |= e.message.find(" , request KlineRequest") != std::string::npos;
  EXPECT_TRUE(with_request);
}

TEST(QuoteTasks, TradesDefaultsMergeAndSubscriptions) {
  Harness h;
  gw::GetTradesResponse answer;
  auto* t = answer.add_trades();
  t->set_sequence_id(7);
  t->set_price("1.5");
  h.gateway.answer(Command::QuoteTrade, GatewayAnswer{.body = proto::encode(answer)});
  // Subscribed before the task runs, because the merge publishes its change while the task is
  // still going.
  auto changes = h.store.subscribe_stock_changes();
  auto rows = runtime::run(quote_trade_task(h.context(), TradeParams{.counter_id = counter("ST/HK/700"), .count = 20}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].sequence_id, 7);
  auto sent = proto::decode<gw::GetTradesRequest>(h.gateway.requests(Command::QuoteTrade)[0].body).value();
  EXPECT_EQ(sent.last_trade_session(), 3);
  EXPECT_EQ(sent.trade_type(), 3);
  EXPECT_EQ(sent.count(), 20);
  EXPECT_EQ(sent.sub_type_size(), 0);
  auto first = changes.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(first->changes[0].group, 1);
  // The request had no sub types, so there was nothing to record.
  EXPECT_TRUE(h.notes.empty());

  // A failed request with sub types still records the binding's subscription, flagged false.
  Harness idle(false);
  auto failed = runtime::run(quote_trade_task(
      idle.context(), TradeParams{.counter_id = counter("ST/HK/700"), .count = 1, .subtypes = SubTypes::TRADES}));
  ASSERT_FALSE(failed);
  ASSERT_EQ(idle.notes.size(), 1u);
  EXPECT_EQ(idle.notes[0], std::make_pair(SubscriptionEntry{counter("ST/HK/700"), SubTypes::TRADES}, false));
  EXPECT_EQ(idle.held(counter("ST/HK/700")), SubTypes::TRADES);
  // No answer means no merge, so the store stays empty although the subscription was recorded.
  EXPECT_EQ(idle.store.stock_count(), 0u);
}

// Asks for two sub types and has one refused. The event must show the whole requested mask, 0x104,
// while the note and the binding's store keep only `DEPTH`. The note is still flagged true,
// because the request itself was answered.
TEST(QuoteTasks, OrderBookRejectionSendsAnEventAndSubscribesTheRest) {
  log::LogCapture capture;
  Harness h;
  gw::OrderBookResponse answer;
  answer.set_counter_id("ST/US/AAPL");
  answer.add_rejected(gw::TOTAL_VIEW_ORDER);
  h.gateway.answer(Command::QuoteOrderBook, GatewayAnswer{.body = proto::encode(answer)});
  const auto aapl = counter("ST/US/AAPL");
  auto book = runtime::run(quote_order_book_task(
      h.context(), OrderBookParams{.counter_id = aapl, .subtypes = SubTypes::TOTAL_VIEW | SubTypes::DEPTH}));
  ASSERT_TRUE(book);
  EXPECT_FALSE(book->has_bids());
  EXPECT_TRUE(capture.contains("rejected order book: TOTAL_VIEW"));
  ASSERT_TRUE(eventually([&] { return h.w.pushes().size() == 1; }));
  EXPECT_EQ(h.w.pushes()[0].type, "rejected");
  EXPECT_EQ(h.w.pushes()[0].data, util::json::Value(util::json::Object{
                                      {"subtypes", util::json::Value(std::uint64_t{0x104})}}));
  ASSERT_EQ(h.notes.size(), 1u);
  EXPECT_EQ(h.notes[0], std::make_pair(SubscriptionEntry{aapl, SubTypes::DEPTH}, true));
  EXPECT_EQ(h.held(aapl), SubTypes::DEPTH);
  auto sent = proto::decode<gw::OrderBookRequest>(h.gateway.requests(Command::QuoteOrderBook)[0].body).value();
  // Both sub types went out, 4 for `DEPTH` and 8 for `TOTAL_VIEW`; the narrowing happens only
  // after the answer.
  EXPECT_EQ(std::vector<int>(sent.sub_type().begin(), sent.sub_type().end()), (std::vector<int>{4, 8}));

  // Nothing refused: the whole mask, no event.
  gw::OrderBookResponse plain;
  h.gateway.answer(Command::QuoteOrderBook, GatewayAnswer{.body = proto::encode(plain)});
  ASSERT_TRUE(runtime::run(quote_order_book_task(h.context(), OrderBookParams{.counter_id = aapl, .subtypes = SubTypes::DEPTH})));
  // The count is still the one event from the first request, while the notes have grown by one.
  EXPECT_EQ(h.w.pushes().size(), 1u);
  EXPECT_EQ(h.notes.size(), 2u);
}

// Covers three outcomes in one run: a list that is answered, a detail that the gateway refuses,
// and an empty option list.
TEST(QuoteTasks, ListAndDetailRecordTheBindingsSubscriptions) {
  Harness h;
  gw::GetStocksFieldsResponse rows;
  // The answer holds a row for one of the two counters asked. Both must still be recorded, since
  // the record follows what was asked and not the rows that came back.
  rows.add_securities()->set_counter_id("ST/HK/700");
  h.gateway.answer(Command::QuoteList, GatewayAnswer{.body = proto::encode(rows)});
  h.gateway.error(Command::QuoteDetail, 3, 310001, "denied");
  const std::vector<Counter> asked{counter("ST/HK/700"), counter("ST/HK/5")};
  ASSERT_TRUE(runtime::run(quote_list_task(h.context(), asked, SubTypes::LIST)));
  EXPECT_FALSE(runtime::run(quote_detail_task(h.context(), counter("ST/HK/9"), SubTypes::DETAIL)));
  // No counters and an empty mask: the task succeeds and adds no note, so the three notes below
  // come from the two calls above.
  ASSERT_TRUE(runtime::run(option_list_task(h.context(), {}, SubTypes())));
  ASSERT_EQ(h.notes.size(), 3u);
  EXPECT_EQ(h.notes[0], std::make_pair(SubscriptionEntry{asked[0], SubTypes::LIST}, true));
  EXPECT_EQ(h.notes[1], std::make_pair(SubscriptionEntry{asked[1], SubTypes::LIST}, true));
  EXPECT_EQ(h.notes[2], std::make_pair(SubscriptionEntry{counter("ST/HK/9"), SubTypes::DETAIL}, false));
  EXPECT_EQ(h.held(counter("ST/HK/9")), SubTypes::DETAIL);
}

// The quote requests whose answer subscribes the counter at the gateway, each with the plain
// answer of its command.
struct SubscribingRequest {
  // `run` is a plain function pointer, so the lambdas given to it cannot capture. Their arguments
  // arrive by value and live in the coroutine's frame, which lets a test start one and await it
  // later.
  const char* name;
  std::uint32_t command;
  const char* counter;
  SubTypes mask;
  std::string answer;
  // Runs the task; true when it succeeded.
  runtime::Task<bool> (*run)(QuoteTaskContext ctx, Counter counter, SubTypes mask);
};

// An empty answer body is a valid protobuf message with all fields at their defaults, and that is
// enough for most of these tasks. The detail is given a body with a counter and a template
// instead.
std::vector<SubscribingRequest> subscribing_requests() {
  gw::StockDetail detail;
  detail.set_counter_id("ST/HK/700");
  detail.set_tpl(gw::TPL_ST);
  return {
      {"stock list", Command::QuoteList, "ST/HK/700", SubTypes::LIST, "",
       [](QuoteTaskContext ctx, Counter c, SubTypes m) -> runtime::Task<bool> {
         co_return (co_await quote_list_task(std::move(ctx), std::vector<Counter>(1, c), m)).has_value();
       }},
      {"option list", Command::QuoteOptionList, "OP/US/X", SubTypes::LIST, "",
       [](QuoteTaskContext ctx, Counter c, SubTypes m) -> runtime::Task<bool> {
         co_return (co_await option_list_task(std::move(ctx), std::vector<Counter>(1, c), m)).has_value();
       }},
      {"detail", Command::QuoteDetail, "ST/HK/700", SubTypes::DETAIL, proto::encode(detail),
       [](QuoteTaskContext ctx, Counter c, SubTypes m) -> runtime::Task<bool> {
         co_return (co_await quote_detail_task(std::move(ctx), std::move(c), m)).has_value();
       }},
      {"trades", Command::QuoteTrade, "ST/HK/700", SubTypes::TRADE, "",
       [](QuoteTaskContext ctx, Counter c, SubTypes m) -> runtime::Task<bool> {
         co_return (co_await quote_trade_task(std::move(ctx), TradeParams{.counter_id = std::move(c), .subtypes = m}))
             .has_value();
       }},
      {"order book", Command::QuoteOrderBook, "ST/US/AAPL", SubTypes::DEPTH, "",
       [](QuoteTaskContext ctx, Counter c, SubTypes m) -> runtime::Task<bool> {
         co_return (co_await quote_order_book_task(std::move(ctx), OrderBookParams{.counter_id = std::move(c), .subtypes = m}))
             .has_value();
       }},
  };
}

// On the shared state, a request answered on the socket leaves its sub types subscribed with
// nothing wanted, so a later subscribe that adds nothing sends nothing; a failed one leaves them
// wanted, and that subscribe sends them.
TEST(QuoteTasks, RequestsWithSubTypesMarkTheSharedState) {
  for (const auto& kind : subscribing_requests()) {
    for (const bool answered : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (answered ? ", answered" : ", failed"));
      // A fresh harness for each round, so no mask or recorded request carries over from the round
      // before.
      Harness h;
      if (answered)
        h.gateway.answer(kind.command, GatewayAnswer{.body = kind.answer});
      else
        h.gateway.error(kind.command, 3, 310001, "denied");
      const Counter c = counter(kind.counter);
      EXPECT_EQ(runtime::run(kind.run(h.shared_context(), c, kind.mask)), answered);
      // The first mask is what is subscribed and the second what is still wanted, so a failure
      // moves the same bits from one to the other.
      EXPECT_EQ(h.masks(c), answered ? (state::SubscriptionMasks{kind.mask, {}, {}})
                                     : (state::SubscriptionMasks{{}, kind.mask, {}}));
      EXPECT_TRUE(h.notes.empty());
      // The binding holds the pair in both outcomes. Reading it releases it from the subscription
      // store only, not from the shared state used next.
      EXPECT_EQ(h.held(c), kind.mask);

      // Adds no entries of its own, so a request can come only from bits the earlier task left
      // wanted.
      ASSERT_TRUE(runtime::run(state::ws_state_subscribe(h.state, h.subscribe_on_wire(), {})));
      const auto subscribes = h.gateway.requests(Command::SubscribeQuote);
      if (answered) {
        EXPECT_TRUE(subscribes.empty());
      } else {
        ASSERT_EQ(subscribes.size(), 1u);
        auto sent = proto::decode<gw::SubscribeRequest>(subscribes[0].body).value();
        ASSERT_EQ(sent.pairs_size(), 1);
        EXPECT_EQ(sent.pairs(0).counter_id(), kind.counter);
      }
    }
  }
}

// The release of the pair, its unsubscribe on the harness's socket.
runtime::Task<bool> release_on_wire(Harness& h, Counter c, SubTypes mask) {
  // Works on the harness by reference, so the harness must stay alive until the release is
  // finished.
  std::vector<SubscriptionEntry> released{{c, mask}};
  co_await state::stock_store_unsubscribe(h.state, std::move(released), h.request_on_wire(), h.store);
  co_return true;
}

// A release of the pair a request with sub types asks for. The gateway subscribes as it answers
// the request and unsubscribes on the release, in the order the two reach it; the state must end
// as the gateway does. Decided before the request is sent, the release goes first and the answer
// subscribes the pair again; decided while the request is out (or the state closed then), the
// unsubscribe goes after it and the answer must not bring the pair back as subscribed: nothing
// would be pushed, and no later resubscription would send it.
TEST(QuoteTasks, AReleaseOfTheAskedPairEndsTheStateAsTheGatewayEnds) {
  // The cases differ in two points: which request reaches the gateway first, and whether the
  // unsubscribe is confirmed before or after the asked request is answered. The close case clears
  // the state and sends no unsubscribe.
  enum class Release { before_send, while_out_confirmed_first, while_out_confirmed_last, close_while_out };
  const std::pair<Release, const char*> releases[] = {
      {Release::before_send, "release before send"},
      {Release::while_out_confirmed_first, "release while out, confirmed before the answer"},
      {Release::while_out_confirmed_last, "release while out, confirmed after the answer"},
      {Release::close_while_out, "close while out"},
  };
  for (const auto& kind : subscribing_requests()) {
    for (const auto& [release, release_name] : releases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + release_name);
      Harness h;
      // A silent command is recorded by the gateway but left open until `respond` is called, so
      // the test chooses when each answer arrives.
      h.gateway.silent(kind.command);
      h.gateway.silent(Command::UnsubscribeQuote);
      const Counter c = counter(kind.counter);
      // `at(0)` throws if the command has not arrived yet, so this is called only after
      // `wait_for_requests`.
      auto id_of = [&h](std::uint32_t command) { return h.gateway.requests(command).at(0).id; };
      // Stays without a shared state in the close case, where no release is started; `get()` may
      // be called only in the other three.
      std::future<bool> released;
      auto start_release = [&] {
        released = runtime::start(release_on_wire(h, c, kind.mask));
      };

      if (release == Release::before_send) {
        start_release();
        // The release must have reached the gateway before the asked request is started, or the
        // two could arrive in either order.
        ASSERT_TRUE(h.gateway.wait_for_requests(1));
      }
      auto asked = runtime::start(kind.run(h.shared_context(), c, kind.mask));
      // The count covers all commands, so it is 2 when the release is already there and 1
      // otherwise.
      ASSERT_TRUE(h.gateway.wait_for_requests(release == Release::before_send ? 2 : 1));
      if (release == Release::while_out_confirmed_first || release == Release::while_out_confirmed_last) {
        start_release();
        ASSERT_TRUE(h.gateway.wait_for_requests(2));
      }
      // The request is out but not answered, so its answer will be noted in a state that no longer
      // knows the pair.
      if (release == Release::close_while_out) state::ws_state_clear(h.state);
      if (release == Release::while_out_confirmed_first) {
        ASSERT_TRUE(h.gateway.respond(Command::UnsubscribeQuote, id_of(Command::UnsubscribeQuote), GatewayAnswer{}));
        // Waiting for the release to finish makes sure that the state has handled the confirmation
        // before the answer is sent.
        EXPECT_TRUE(released.get());
      }
      ASSERT_TRUE(h.gateway.respond(kind.command, id_of(kind.command), GatewayAnswer{.body = kind.answer}));
      EXPECT_TRUE(asked.get());
      // In the `before_send` case this late confirmation belongs to a release that the answer has
      // already overtaken, so it must not remove the pair again.
      if (release == Release::before_send || release == Release::while_out_confirmed_last) {
        ASSERT_TRUE(h.gateway.respond(Command::UnsubscribeQuote, id_of(Command::UnsubscribeQuote), GatewayAnswer{}));
        EXPECT_TRUE(released.get());
      }

      // The commands in the order the gateway received them, which is the order its own
      // subscriptions follow.
      std::vector<std::uint32_t> order;
      for (const auto& r : h.gateway.requests()) order.push_back(r.command);
      const auto snapshot = state::ws_state_snapshot(h.state);
      switch (release) {
        case Release::before_send:
          EXPECT_EQ(order, (std::vector<std::uint32_t>{Command::UnsubscribeQuote, kind.command}));
          // The answer came after the unsubscribe, so the pair is subscribed with nothing left
          // wanted.
          EXPECT_EQ(h.masks(c), (state::SubscriptionMasks{kind.mask, {}, {}}));
          EXPECT_EQ(snapshot, (std::vector<SubscriptionEntry>{{c, kind.mask}}));
          break;
        case Release::while_out_confirmed_first:
        case Release::while_out_confirmed_last:
          EXPECT_EQ(order, (std::vector<std::uint32_t>{kind.command, Command::UnsubscribeQuote}));
          // The entry must be gone altogether; `masks` would report a leftover empty entry in the
          // same way as a missing one.
          EXPECT_EQ(h.state.lock().entry(c), nullptr);
          EXPECT_TRUE(snapshot.empty());
          break;
        case Release::close_while_out:
          EXPECT_EQ(order, (std::vector<std::uint32_t>{kind.command}));
          // The late answer must not put the pair back into a cleared state.
          EXPECT_TRUE(h.state.lock().subscriptions().empty());
          break;
      }
    }
  }
}

TEST(QuoteTasks, QuoteLevelStatus) {
  Harness h;
  gw::QuoteLevelStatus status;
  status.set_is_evicted(true);
  status.set_evicted_describe("kicked");
  h.gateway.answer(Command::QuoteLevelStatus, GatewayAnswer{.body = proto::encode(status)});
  auto got = runtime::run(user_quote_task(h.context()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_evicted());
  EXPECT_EQ(got->evicted_describe(), "kicked");
  EXPECT_EQ(h.gateway.requests(Command::QuoteLevelStatus)[0].body, "");
  // The body announces a field of 9 bytes and then ends, so it fails as an `Unmarshal` error
  // although the request itself was answered.
  h.gateway.answer(Command::QuoteLevelStatus, GatewayAnswer{.body = "\x0a\x09"});
  auto bad = runtime::run(user_quote_task(h.context()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().engine_code(), api::http::ErrorCode::Unmarshal);
}

}  // namespace
}  // namespace engine::ws::binary::client
