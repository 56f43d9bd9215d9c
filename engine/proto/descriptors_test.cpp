/*
 * Exercises the path from a type name and a body to push JSON, the errors along it and the
 * one-time pool setup. push_json runs the whole path for a message filled by hand: the library
 * serialises it, the walker decodes it into a run-time type, and the printed JSON comes back as
 * text. Other tests call the steps one by one to feed bytes that no serialiser would write.
 */
#include "engine/proto/descriptors.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proto/messages_impl.h"
#include "engine/proto/test_bytes.h"
#include "engine/runtime/fault.h"
#include "engine/util/json/write.h"

namespace engine::proto {
namespace {

namespace pb = google::protobuf;

// full_name must name the type of `typed`: the bytes are decoded as whatever type the name finds,
// and nothing compares the two.
std::string push_json(std::string_view full_name, const pb::Message& typed) {
  const pb::Descriptor& type = expect_message_found(find_message_descriptor(full_name));
  auto dynamic = decode_dynamic_message(type, typed.SerializeAsString());
  EXPECT_TRUE(dynamic);
  auto json = dynamic_message_to_json(dynamic->message());
  EXPECT_TRUE(json) << json.error();
  return util::json::to_text(*json);
}

TEST(PushJson, DefaultsAreLeftOutAndSixtyFourBitsAreStrings) {
  EXPECT_EQ(push_json("zq.quote.gateway.QuoteDetail", quote::QuoteDetail()), "{}");

  quote::QuoteDetail detail;
  detail.set_counter_id("ST/US/AAPL");
  detail.set_last_done("1.5");
  // A 64-bit field, so it is expected in quotes, and so is sequence.
  detail.set_timestamp(1700000000123);
  detail.set_sequence(7);
  EXPECT_EQ(push_json("zq.quote.gateway.QuoteDetail", detail),
            R"({"counter_id":"ST/US/AAPL","last_done":"1.5","timestamp":"1700000000123","sequence":"7"})");
  detail.set_update_kline(true);
  EXPECT_NE(push_json("zq.quote.gateway.QuoteDetail", detail).find(R"("update_kline":true)"), std::string::npos);

  quote::QuoteList list;
  // Set before trade_status but expected after it. trade_status is printed bare, unlike the 64-bit
  // total_amount.
  list.set_total_amount(123);
  list.set_trade_status(101);
  EXPECT_EQ(push_json("zq.quote.gateway.QuoteList", list), R"({"trade_status":101,"total_amount":"123"})");
}

TEST(PushJson, KeysFollowFieldNumbersNotTheWire) {
  // Apart from the id, the values run from 1 to 16 in the order of the expected keys, so a swapped
  // or dropped key shows at once.
  quote::QuoteOptionListPrice price;
  price.set_counter_id("OP/US/X");
  price.set_last_done("1");
  price.set_trade_status(2);
  price.set_timestamp(3);
  price.set_sequence(4);
  price.set_open("5");
  price.set_high("6");
  price.set_low("7");
  price.set_total_amount(8);
  price.set_total_balance("9");
  price.set_sub_status(10);
  price.set_bid_volume(11);
  price.set_bid_price("12");
  price.set_ask_volume(13);
  price.set_ask_price("14");
  price.set_open_interest(15);
  price.set_implied_volatility("16");
  std::string expected =
      R"({"counter_id":"OP/US/X","last_done":"1","trade_status":2,"timestamp":"3","sequence":"4","open":"5",)"
      R"("high":"6","low":"7","total_amount":"8","total_balance":"9","sub_status":10,"bid_volume":"11",)"
      R"("bid_price":"12","ask_volume":"13","ask_price":"14","open_interest":"15","implied_volatility":"16"})";
  EXPECT_EQ(push_json("zq.quote.gateway.QuoteOptionListPrice", price), expected);

  // The same fields sent backwards, one of them twice, and an unknown field 99.
  std::string body = testing::hex_bytes("f8 06 01 12 01 30 12 01 31 0a 07 4f 50 2f 55 53 2f 58");
  // In order, the body holds a varint 1 under tag 0x78 + 6 * 128 = 888 (field 888 / 8 = 111),
  // field 2 as "0", field 2 again as "1", and field 1 as OP/US/X.
  const pb::Descriptor& type = expect_message_found(find_message_descriptor("zq.quote.gateway.QuoteOptionPrice"));
  auto dynamic = decode_dynamic_message(type, body);
  ASSERT_TRUE(dynamic);
  // The later last_done wins, and the field the schema does not have leaves no key.
  EXPECT_EQ(util::json::to_text(*dynamic_message_to_json(dynamic->message())), R"({"counter_id":"OP/US/X","last_done":"1"})");
  // Encoding starts from the parsed record, so the repeated value and the unknown field are gone
  // and field 1 comes first.
  EXPECT_EQ(dynamic->encode(), testing::hex_bytes("0a 07 4f 50 2f 55 53 2f 58 12 01 31"));
  // Works because the decoded object is an instance of the generated class itself; for another
  // type the cast gives null.
  auto* typed = pb::DynamicCastToGenerated<quote::QuoteOptionPrice>(&dynamic->message());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->last_done(), "1");
}

TEST(PushJson, EnumerationsByNameAndUnlistedNumbersAsNumbers) {
  quote::PriceLevel level;
  level.set_source(quote::QUOTE_SRC_HKEX);
  // 42 is a number the enumeration does not list, so there is no name to print.
  level.set_price_level(static_cast<quote::PriceLevelType>(42));
  auto json = dynamic_message_to_json(level);
  ASSERT_TRUE(json);
  EXPECT_EQ(util::json::to_text(*json), R"({"source":"QUOTE_SRC_HKEX","price_level":42})");
}

TEST(PushJson, BadBodyAndUnknownName) {
  const pb::Descriptor& type = expect_message_found(find_message_descriptor("zq.quote.gateway.QuoteList"));
  // Field 1 with a length of 1 and the byte ff, which never occurs in UTF-8.
  auto bad = decode_dynamic_message(type, testing::hex_bytes("0a 01 ff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "failed to decode Protobuf message: QuoteList.counter_id: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(find_message_descriptor("zq.quote.gateway.Nope"), nullptr);
  // The lookup reports an unknown name as null; expect_message_found turns that into a thrown
  // Fault.
  try {
    expect_message_found(find_message_descriptor("zq.quote.gateway.Nope"));
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "no message found");
  }
}

TEST(DescriptorPool, ConcurrentFirstUseBuildsOnce) {
  // Each test runs in a process of its own under ctest, so this is the pool's first use there.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // Capturing by reference is sound because the threads are joined before `ok` goes out of
    // scope.
    threads.emplace_back([&] {
      ensure_descriptor_pool();
      const pb::Descriptor* d = find_message_descriptor("zq.quote.gateway.QuoteDetail");
      // A thread that fails just does not add to `ok`, so any failure shows up as a total below 8.
      if (d == nullptr) return;
      quote::QuoteDetail detail;
      detail.set_sequence(1);
      auto m = decode_dynamic_message(*d, detail.SerializeAsString());
      if (m && dynamic_message_to_json(m->message())) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(descriptor_pool_builds(), 1);
}

}  // namespace
}  // namespace engine::proto
