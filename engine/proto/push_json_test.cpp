/*
 * Checks the JSON of the push writers in two ways. The document builders are compared with texts
 * spelled out by hand, which fix key order, zeros, empty lists and nulls. The direct text writers
 * are compared with a second route to the same text: the library's printer for the price messages,
 * and the document builders for depth, brokers and trades. The second comparison therefore rests
 * on the first group of tests. Strings kept from one call to the next check that nothing of an
 * earlier text survives.
 */
#include "engine/proto/push_json.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"

namespace engine::proto {
namespace {

using util::json::to_text;

// Fields left unset must still appear: count, timestamp and quote_src as 0 and bid_depths as an
// empty list.
TEST(PushWriters, DepthPushWritesEveryKeyAndAllDigits) {
  quote::QuoteDepth push;
  push.set_counter_id("ST/HK/700");
  auto* ask = push.add_ask_depths();
  ask->set_price_level(1);
  // The first integer a double cannot hold: a route through floating point would print
  // 9007199254740992.
  ask->set_volume(9007199254740993ull);  // above 2^53
  ask->set_price("300.2");
  push.set_sequence(-1);
  EXPECT_EQ(to_text(quote_depth_to_json(push)),
            R"({"counter_id":"ST/HK/700","bid_depths":[],"ask_depths":[{"price_level":1,"count":0,)"
            R"("volume":9007199254740993,"price":"300.2"}],"timestamp":0,"sequence":-1,"quote_src":0})");
}

TEST(PushWriters, BrokerPush) {
  quote::BrokerList push;
  push.set_counter_id("ST/HK/5");
  push.set_sequence(3);
  auto* bid = push.add_bid_brokers();
  bid->set_price_level(2);
  bid->add_brokers("1234");
  // An empty id must keep its place in the array as an empty text.
  bid->add_brokers("");
  // A row with nothing set still prints, with price_level 0 and an empty brokers list.
  push.add_ask_brokers();
  EXPECT_EQ(to_text(broker_list_to_json(push)),
            R"({"counter_id":"ST/HK/5","sequence":3,"bid_brokers":[{"price_level":2,"brokers":["1234",""]}],)"
            R"("ask_brokers":[{"price_level":0,"brokers":[]}]})");
}

TEST(PushWriters, OrderBookSidesAbsentAsNull) {
  quote::PushOrderBook push;
  push.set_counter_id("ST/US/A");
  push.set_sequence(9223372036854775807);
  // mutable_bids() alone marks the side as present; asks is never touched before the first check
  // and so must print as null.
  auto* bids = push.mutable_bids();
  bids->set_total_volume(10);
  auto* item = bids->add_orders();
  item->set_price_level(1);
  item->set_price("1.01");
  item->set_volume(10);
  // A second, default order is added while `item` is still in use. That is valid because a
  // repeated message field holds pointers to its elements, so growing it does not move the first
  // one.
  push.mutable_bids()->add_orders();
  auto* detail = item->add_details();
  detail->set_id(-5);
  detail->set_volume(4);
  detail->set_mp_id(77);
  EXPECT_EQ(to_text(push_order_book_to_json(push)),
            R"({"counter_id":"ST/US/A","sequence":9223372036854775807,"asks":null,"bids":{"total_volume":10,"orders":[)"
            R"({"price_level":1,"price":"1.01","volume":10,"details":[{"id":-5,"volume":4,"mp_id":77}]},)"
            R"({"price_level":0,"price":"","volume":0,"details":[]}]}})");
  push.mutable_asks();  // present though empty: an object, not null
  EXPECT_NE(to_text(push_order_book_to_json(push)).find(R"("asks":{"total_volume":0,"orders":[]})"), std::string::npos);
}

TEST(PushWriters, OrderBookAnswerSidesHaveTheSameShape) {
  quote::OrderBookResponse answer;
  auto* item = answer.mutable_asks()->add_orders();
  item->set_price("2");
  item->add_details()->set_mp_id(3);
  util::json::Object out;
  // Uses the overload for the answer's own side class, with the same has_ check that
  // push_order_book_to_json makes; bids was never set and must come out as null.
  order_book_array_to_json(out, "asks", answer.has_asks() ? &answer.asks() : nullptr);
  order_book_array_to_json(out, "bids", answer.has_bids() ? &answer.bids() : nullptr);
  EXPECT_EQ(to_text(util::json::Value(std::move(out))),
            R"({"asks":{"total_volume":0,"orders":[{"price_level":0,"price":"2","volume":0,"details":[{"id":0,"volume":0,"mp_id":3}]}]},"bids":null})");
}

TEST(PushWriters, MarketTime) {
  EXPECT_EQ(to_text(quote_market_time_to_json(quote::QuoteMarketTime())), R"({"market_status":[]})");
  quote::QuoteMarketTime push;
  // The first row stays at its defaults and the second has a different value in each field, so two
  // swapped keys would show.
  push.add_market_status();
  auto* t = push.add_market_status();
  t->set_sub_market("USAA");
  t->set_trade_status(108);
  t->set_timestamp(1);
  t->set_delay_trade_status(2);
  t->set_delay_timestamp(3);
  t->set_sub_status(4);
  t->set_delay_sub_status(5);
  EXPECT_EQ(to_text(quote_market_time_to_json(push)),
            R"({"market_status":[{"sub_market":"","trade_status":0,"timestamp":0,"delay_trade_status":0,)"
            R"("delay_timestamp":0,"sub_status":0,"delay_sub_status":0},{"sub_market":"USAA","trade_status":108,)"
            R"("timestamp":1,"delay_trade_status":2,"delay_timestamp":3,"sub_status":4,"delay_sub_status":5}]})");
}

TEST(PushWriters, Trades) {
  quote::QuoteTrades push;
  push.set_counter_id("ST/US/A");
  push.set_quote_src(21);
  EXPECT_EQ(to_text(quote_trades_to_json(push)), R"({"counter_id":"ST/US/A","trades":[],"quote_src":21})");
  auto* t = push.add_trades();
  t->set_price("1");
  // The largest uint64, which would print as -1 if it passed through a signed type.
  t->set_amount(18446744073709551615ull);
  t->set_timestamp(2);
  t->set_direction(2);
  t->set_trade_type("I");
  t->set_sequence(3);
  t->set_exchange_id(4);
  t->set_trade_session(5);
  EXPECT_EQ(to_text(quote_trades_to_json(push)),
            R"({"counter_id":"ST/US/A","trades":[{"price":"1","amount":18446744073709551615,"timestamp":2,)"
            R"("direction":2,"trade_type":"I","sequence":3,"exchange_id":4,"trade_session":5}],"quote_src":21})");
}

// Every field of a flat message set to a value of its own (negative where the type has a sign,
// texts that need escapes), so that a key, an order or a kind that differs from the printer shows.
void fill_every_field(google::protobuf::Message& m) {
  namespace pb = google::protobuf;
  // Reflection reaches the fields by descriptor, so a field added to the schema is filled without
  // a change here. The setters used are those for singular fields, so the message must have no
  // repeated ones.
  const pb::Reflection* r = m.GetReflection();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->number();
    switch (f->cpp_type()) {
      // Odd field numbers get a quote, a backslash, a newline and non-ASCII bytes, even ones a
      // plain text: field 2 becomes v2. Both the plain and the escaping path of the writer are
      // thus taken.
      case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(&m, f, "v" + std::to_string(n) + (n % 2 ? "\"\\\n\xE4\xB8\xAD" : "")); break;
      // Field 3 gets -3 and field 4 gets 4000. None of the fillers is zero, false or empty, since
      // such a field would be left out of the text and go unchecked.
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, n % 2 ? -n : n * 1000); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, n % 2 ? -9007199254740993 - n : 9007199254740993 + n); break;
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, 18446744073709551615ull - static_cast<unsigned>(n)); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, true); break;
      // FAIL() returns from the function, which is why it returns void. A field of another type
      // stops the filling and fails the test rather than being passed over.
      default: FAIL() << "no filler for " << f->full_name();
    }
  }
}

TEST(PushWriters, PricePushTextsAreThePrintersForEveryFieldAndForNone) {
  auto check = [](auto message) {
    SCOPED_TRACE(message.GetDescriptor()->name());
    // Before filling, each field is at its default, so only the braces may remain.
    EXPECT_EQ(push_json_text(message), "{}");
    fill_every_field(message);
    auto printed = dynamic_message_to_json(message);
    // A failed assertion leaves only the lambda, so the other message types are still checked.
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(push_json_text(message), to_text(*printed));
  };
  check(quote::QuoteDetail());
  check(quote::QuoteList());
  check(quote::QuoteOptionPrice());
  check(quote::QuoteOptionListPrice());

  // Texts far longer than the usual push make the writer grow its buffer on the way.
  quote::QuoteDetail long_texts;
  fill_every_field(long_texts);
  // The quote stands at the very end, so the plain copy goes through 3000 characters before it
  // gives up and the escaping path starts over.
  long_texts.set_open(std::string(3000, 'x') + "\"");
  // Each newline takes at least two bytes once escaped, so the text outgrows the room counted from
  // its raw length.
  long_texts.set_prev_close(std::string(5000, '\n'));
  auto printed = dynamic_message_to_json(long_texts);
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(push_json_text(long_texts), to_text(*printed));

  // A kept string is overwritten whole: a short text after the long one leaves nothing of it.
  std::string kept;
  quote_detail_json_text(long_texts, kept);
  EXPECT_EQ(kept, to_text(*printed));
  quote::QuoteDetail one_field;
  one_field.set_counter_id("ST/HK/700");
  // `kept` is longer than the writer's first estimate here, so it keeps its length during the
  // write and only the final cut removes the old tail.
  quote_detail_json_text(one_field, kept);
  EXPECT_EQ(kept, R"({"counter_id":"ST/HK/700"})");
}

// The direct texts of the depth, broker and trades pushes against the compact text of their
// documents: empty pushes, extreme integers, texts that need escapes, and more rows than the
// writers make room for up front.
TEST(PushWriters, ListPushTextsAreTheDocumentsText) {
  // 0x1f is the highest byte that must be escaped as a control character; the bytes from 0x80 up
  // must pass unchanged.
  const std::string odd = "a\"b\\c\n\x01\x1f\xE4\xB8\xAD/";
  auto depth_rows = [&](quote::QuoteDepth& m, int n) {
    for (int i = 0; i < n; ++i) {
      // Rows alternate between the sides: with three rows, bids get rows 0 and 2 and asks get row
      // 1. The odd price needs at least three rows, as the case named escapes has.
      auto* d = (i % 2 ? m.add_ask_depths() : m.add_bid_depths());
      d->set_price_level(i == 0 ? 4294967295u : static_cast<std::uint32_t>(i));
      d->set_count(i == 1 ? 18446744073709551615ull : static_cast<std::uint64_t>(i) * 7);
      d->set_volume(9007199254740993ull + static_cast<std::uint64_t>(i));
      d->set_price(i == 2 ? odd : std::to_string(300 + i) + ".2");
    }
  };
  auto broker_rows = [&](quote::BrokerList& m, int n) {
    for (int i = 0; i < n; ++i) {
      auto* b = (i % 2 ? m.add_ask_brokers() : m.add_bid_brokers());
      // The lowest int32, written as a subtraction because 2147483648 does not fit an int.
      b->set_price_level(i == 0 ? -2147483647 - 1 : i);
      // Row i has i % 5 ids, so lists of none to four occur. The odd text is the fourth id and
      // first appears in row 4, which only the long case reaches.
      for (int k = 0; k < i % 5; ++k) b->add_brokers(k == 3 ? odd : std::to_string(1000 + k));
    }
  };
  auto trade_rows = [&](quote::QuoteTrades& m, int n) {
    for (int i = 0; i < n; ++i) {
      auto* t = m.add_trades();
      t->set_price(i == 1 ? odd : "12.5");
      t->set_amount(18446744073709551615ull - static_cast<std::uint64_t>(i));
      // The timestamps alternate between the largest and the smallest int64, the smallest filling
      // all 20 characters a number can take.
      t->set_timestamp(i % 2 ? -9223372036854775807 - 1 : 9223372036854775807);
      t->set_direction(-i);
      t->set_trade_type(i % 3 ? "" : "I");
      t->set_sequence(i);
      t->set_exchange_id(2147483647);
      t->set_trade_session(i % 5);
    }
  };
  struct Case {
    const char* name;
    int rows;
    const char* counter;
    std::int64_t number;
  };
  // The order matters: the last case writes one row into strings that have just held 400, so
  // anything left over would show.
  const Case cases[] = {
      {"empty", 0, "", 0},
      {"one row", 1, "ST/HK/700", -1},
      {"escapes", 3, "ST/US/\"Q\"\t", 9223372036854775807},
      {"long", 400, "ST/HK/5", -9223372036854775807 - 1},
      {"short after long", 1, "ST/HK/700", 5},
  };
  // Each kind is also written into one string kept over all the cases, long texts and short ones.
  std::string kept_depth, kept_brokers, kept_trades;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quote::QuoteDepth depth;
    depth.set_counter_id(c.counter);
    depth_rows(depth, c.rows);
    depth.set_timestamp(c.number);
    depth.set_sequence(-c.number / 2);
    depth.set_quote_src(static_cast<std::int32_t>(c.number % 1000));
    EXPECT_EQ(push_json_text(depth), to_text(quote_depth_to_json(depth)));
    quote_depth_json_text(depth, kept_depth);
    // The fresh string has just been checked against the document, so a difference here can only
    // come from reusing the kept one.
    EXPECT_EQ(kept_depth, push_json_text(depth));

    quote::BrokerList brokers;
    brokers.set_counter_id(c.counter);
    brokers.set_sequence(c.number);
    broker_rows(brokers, c.rows);
    EXPECT_EQ(push_json_text(brokers), to_text(broker_list_to_json(brokers)));
    broker_list_json_text(brokers, kept_brokers);
    EXPECT_EQ(kept_brokers, push_json_text(brokers));

    quote::QuoteTrades trades;
    trades.set_counter_id(c.counter);
    trade_rows(trades, c.rows);
    // The empty case leaves quote_src at 0, which this family of texts must still write.
    trades.set_quote_src(c.rows == 0 ? 0 : 21);
    EXPECT_EQ(push_json_text(trades), to_text(quote_trades_to_json(trades)));
    quote_trades_json_text(trades, kept_trades);
    EXPECT_EQ(kept_trades, push_json_text(trades));
  }
}

}  // namespace
}  // namespace engine::proto
