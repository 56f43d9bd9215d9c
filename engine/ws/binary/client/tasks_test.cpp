#include "engine/ws/binary/client/tasks.h"

#include <gtest/gtest.h>

#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary::client {
namespace {

using components::stock::parse_counter;
using components::stock::SubscriptionStore;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::eventually;
using testing::WireUnderTest;

Counter counter(std::string_view text) { return parse_counter(text).value(); }

// A wire on a scripted gateway with a private store, subscription store and a note recorder.
struct Harness {
  explicit Harness(bool open = true) {
    if (open) EXPECT_TRUE(w.open(gateway.url()));
  }
  QuoteTaskContext context() {
    return QuoteTaskContext{BinaryClient{{}, w.wire, {}}, &store, &subscriptions,
                            [this](std::span<const SubscriptionEntry> entries, bool ok) {
                              for (const auto& e : entries) notes.emplace_back(e, ok);
                            }};
  }
  // What the binding's owner holds for the counter.
  SubTypes held(const Counter& c) {
    std::vector<SubscriptionEntry> all{{c, SubTypes::from_bits(0xFFFF)}};
    auto released = subscriptions.release(binding_owner, all);
    return released.empty() ? SubTypes() : released[0].sub_types;
  }

  QuoteGateway gateway;
  WireUnderTest w;
  StockStore store;
  SubscriptionStore subscriptions;
  std::vector<std::pair<SubscriptionEntry, bool>> notes;
};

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
    if (reg) EXPECT_EQ(reg->klines.size(), 1u);
  }
  auto sent = proto::decode<gw::KlineRequest>(h.gateway.requests(Command::QuoteKline)[0].body).value();
  EXPECT_TRUE(sent.new_version_kline());
  EXPECT_EQ(sent.line_type(), 1u);
  EXPECT_EQ(sent.counter_id(), "ST/HK/700");
}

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
  EXPECT_TRUE(h.notes.empty());

  // A failed request with sub types still records the binding's subscription, flagged false.
  Harness idle(false);
  auto failed = runtime::run(quote_trade_task(
      idle.context(), TradeParams{.counter_id = counter("ST/HK/700"), .count = 1, .subtypes = SubTypes::TRADES}));
  ASSERT_FALSE(failed);
  ASSERT_EQ(idle.notes.size(), 1u);
  EXPECT_EQ(idle.notes[0], std::make_pair(SubscriptionEntry{counter("ST/HK/700"), SubTypes::TRADES}, false));
  EXPECT_EQ(idle.held(counter("ST/HK/700")), SubTypes::TRADES);
  EXPECT_EQ(idle.store.stock_count(), 0u);
}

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
  EXPECT_EQ(std::vector<int>(sent.sub_type().begin(), sent.sub_type().end()), (std::vector<int>{4, 8}));

  // Nothing refused: the whole mask, no event.
  gw::OrderBookResponse plain;
  h.gateway.answer(Command::QuoteOrderBook, GatewayAnswer{.body = proto::encode(plain)});
  ASSERT_TRUE(runtime::run(quote_order_book_task(h.context(), OrderBookParams{.counter_id = aapl, .subtypes = SubTypes::DEPTH})));
  EXPECT_EQ(h.w.pushes().size(), 1u);
  EXPECT_EQ(h.notes.size(), 2u);
}

TEST(QuoteTasks, ListAndDetailRecordTheBindingsSubscriptions) {
  Harness h;
  gw::GetStocksFieldsResponse rows;
  rows.add_securities()->set_counter_id("ST/HK/700");
  h.gateway.answer(Command::QuoteList, GatewayAnswer{.body = proto::encode(rows)});
  h.gateway.error(Command::QuoteDetail, 3, 310001, "denied");
  const std::vector<Counter> asked{counter("ST/HK/700"), counter("ST/HK/5")};
  ASSERT_TRUE(runtime::run(quote_list_task(h.context(), asked, SubTypes::LIST)));
  EXPECT_FALSE(runtime::run(quote_detail_task(h.context(), counter("ST/HK/9"), SubTypes::DETAIL)));
  ASSERT_TRUE(runtime::run(option_list_task(h.context(), {}, SubTypes())));
  ASSERT_EQ(h.notes.size(), 3u);
  EXPECT_EQ(h.notes[0], std::make_pair(SubscriptionEntry{asked[0], SubTypes::LIST}, true));
  EXPECT_EQ(h.notes[1], std::make_pair(SubscriptionEntry{asked[1], SubTypes::LIST}, true));
  EXPECT_EQ(h.notes[2], std::make_pair(SubscriptionEntry{counter("ST/HK/9"), SubTypes::DETAIL}, false));
  EXPECT_EQ(h.held(counter("ST/HK/9")), SubTypes::DETAIL);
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
  h.gateway.answer(Command::QuoteLevelStatus, GatewayAnswer{.body = "\x0a\x09"});
  auto bad = runtime::run(user_quote_task(h.context()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().engine_code(), api::http::ErrorCode::Unmarshal);
}

}  // namespace
}  // namespace engine::ws::binary::client
