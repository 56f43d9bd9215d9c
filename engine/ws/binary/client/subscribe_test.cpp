/*
 * Checks the conversions between entries and pairs, the JSON of a refusal event, and whole
 * subscribe calls against a scripted gateway. The gateway tests prepare a response body, open a
 * wire, run `binary_ws_subscribe`, and then compare what came back with the events that arrived on
 * the wire's channel. The successful case also decodes the request that the gateway recorded.
 */
#include "engine/ws/binary/client/subscribe.h"

#include <gtest/gtest.h>

#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary::client {
namespace {

namespace gw = ::zq::quote::gateway;
using components::stock::Counter;
using components::stock::parse_counter;
using components::stock::SubTypes;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::eventually;
using testing::WireUnderTest;

// `value()` throws on a text that does not parse, so a mistyped counter stops the test instead of
// turning into the empty counter.
Counter counter(std::string_view text) { return parse_counter(text).value(); }

TEST(Subscriptions, PairsBothWays) {
  // The numbers depend on the counter as well as the mask: the same `BASIC` gives 3 and 2 for the
  // option but 1 and 2 for the stock.
  const auto option = counter("OP/US/AAPL240119C190000");
  const auto stock = counter("ST/HK/700");
  const std::vector<SubscriptionEntry> entries{{option, SubTypes::BASIC},
                                               {stock, SubTypes::BASIC},
                                               {stock, SubTypes::TRADES},
                                               {stock, SubTypes::TOTAL_VIEW | SubTypes::TOTAL_VIEW_BRIEF | SubTypes::BROKER}};
  auto pairs = components::stock::subscription_entries_to_pairs(entries);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].types, (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(pairs[1].types, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(pairs[2].types, (std::vector<std::int32_t>{6, 9, 10, 11}));
  EXPECT_EQ(pairs[3].types, (std::vector<std::int32_t>{5, 8, 12}));

  // On the way back 3 becomes `LIST`, while 7 and 100 add no bit, so the stock ends with an empty
  // mask. The garbage counter still yields an entry, with the `LIST` that comes from 1.
  const std::vector<SubscriptionPair> back{{{3, 7}, "OP/US/AAPL240119C190000"}, {{100}, "ST/HK/700"}, {{1}, "garbage"}};
  EXPECT_EQ(subscription_entries_from_pairs(back),
            (std::vector<SubscriptionEntry>{{option, SubTypes::LIST}, {stock, SubTypes()}, {Counter(), SubTypes::LIST}}));

  // Starts with one entry to show that the new ones go behind it and leave its mask alone.
  std::vector<SubscriptionEntry> made{{stock, SubTypes::LIST}};
  make_subscription_entries(std::vector<Counter>{option, stock}, SubTypes::DEPTH, made);
  EXPECT_EQ(made, (std::vector<SubscriptionEntry>{{stock, SubTypes::LIST}, {option, SubTypes::DEPTH}, {stock, SubTypes::DEPTH}}));
}

TEST(Subscriptions, RejectedEventJson) {
  // The expected 260 is 0x104, the bits of both sub types in one number.
  auto event = rejected_subscription_event(counter("ST/HK/700"), SubTypes::TOTAL_VIEW | SubTypes::DEPTH);
  EXPECT_EQ(util::json::to_text(push_event_to_json(event)),
            R"({"command":{"Other":9999},"type":"rejected","counter_id":"ST/HK/700","data":{"subtypes":260}})");
  EXPECT_TRUE(event.body.empty());
}

TEST(Subscriptions, SubscribeSendsPairsAndTurnsRefusalsIntoEventsInOrder) {
  // The refusals come in the opposite order to the request's entries, so the checks below can tell
  // the answer's order from the request's.
  gw::SubscribeResponse answer;
  auto* first = answer.add_rejected();
  first->set_counter_id("ST/US/AAPL");
  first->add_type(gw::TOTAL_VIEW_ORDER);
  auto* second = answer.add_rejected();
  second->set_counter_id("ST/HK/700");
  second->add_type(gw::DEPTH);
  QuoteGateway gateway;
  gateway.answer(Command::SubscribeQuote, GatewayAnswer{.body = proto::encode(answer)});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  BinaryClient client{{}, w.wire, {}};

  const std::vector<SubscriptionEntry> entries{{counter("ST/HK/700"), SubTypes::DEPTH | SubTypes::LIST},
                                               {counter("ST/US/AAPL"), SubTypes::TOTAL_VIEW}};
  auto rejected = runtime::run(binary_ws_subscribe(client, entries));
  ASSERT_TRUE(rejected) << api::http::describe(rejected.error());
  EXPECT_EQ(*rejected, (std::vector<SubscriptionEntry>{{counter("ST/US/AAPL"), SubTypes::TOTAL_VIEW},
                                                        {counter("ST/HK/700"), SubTypes::DEPTH}}));
  // The events pass through a channel, so they may show up in `pushes()` only after the call has
  // returned.
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == 2; }));
  EXPECT_EQ(w.pushes()[0].counter_id, counter("ST/US/AAPL"));
  EXPECT_EQ(w.pushes()[1].counter_id, counter("ST/HK/700"));
  EXPECT_EQ(w.pushes()[1].type, "rejected");

  auto sent = gateway.requests(Command::SubscribeQuote);
  ASSERT_EQ(sent.size(), 1u);
  auto request = proto::decode<gw::SubscribeRequest>(sent[0].body).value();
  ASSERT_EQ(request.pairs_size(), 2);
  EXPECT_EQ(request.pairs(0).counter_id(), "ST/HK/700");
  // One entry with two bits stays one pair with two numbers: 1 for `LIST` and 4 for `DEPTH`.
  EXPECT_EQ(std::vector<int>(request.pairs(0).type().begin(), request.pairs(0).type().end()), (std::vector<int>{1, 4}));
  EXPECT_EQ(request.timestamp(), 0);

  // Nothing to send: success without a request.
  EXPECT_TRUE(runtime::run(binary_ws_subscribe(client, {})));
  EXPECT_EQ(gateway.requests(Command::SubscribeQuote).size(), 1u);
}

TEST(Subscriptions, FailuresAreReturnedUnchanged) {
  WireUnderTest idle;
  auto not_ready = runtime::run(binary_ws_subscribe(BinaryClient{{}, idle.wire, {}}, {{counter("ST/HK/700"), SubTypes::LIST}}));
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), api::http::ws_not_ready_error());

  QuoteGateway gateway;
  // In protobuf this is a length-delimited field that announces 9 bytes with only one following,
  // so the parser has to reject it.
  gateway.answer(Command::SubscribeQuote, GatewayAnswer{.body = "\x12\x09x"});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto broken = runtime::run(binary_ws_subscribe(BinaryClient{{}, w.wire, {}}, {{counter("ST/HK/700"), SubTypes::LIST}}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().as_other().reason.starts_with("fail to decode protobuf response: "));
  EXPECT_TRUE(w.pushes().empty());
}

}  // namespace
}  // namespace engine::ws::binary::client
