#include "engine/proto/codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proto/messages_impl.h"
#include "engine/proto/test_bytes.h"

namespace engine::proto {
namespace {

using testing::hex_bytes;
using testing::repeat;
namespace pb = google::protobuf;

struct WalkCase {
  const pb::Descriptor* type;
  std::string bytes;
  std::string error;  // empty: accepted
};

constexpr std::string_view prefix = "failed to decode Protobuf message: ";
constexpr std::string_view not_utf8 = "invalid string value: data is not UTF-8 encoded";

TEST(Walker, ReportsEveryReasonWithItsPath) {
  auto* price = quote::Price::descriptor();
  auto* rows = quote::GetStocksFieldsResponse::descriptor();
  auto* request = quote::GetStocksFieldsRequest::descriptor();
  auto* detail = quote::StockDetail::descriptor();
  const std::string deep = "Field.last_done: Security.field: GetStocksFieldsResponse.securities: ";
  const std::string row = "Security.field: GetStocksFieldsResponse.securities: ";
  std::vector<WalkCase> cases = {
      {price, "", ""},
      {price, hex_bytes("0a 01 61 28 05 38 07"), ""},
      // Keys, in the order they are checked.
      {price, hex_bytes("ff"), "invalid varint"},
      {price, hex_bytes("ff ff ff ff ff ff ff ff ff ff 01"), "invalid varint"},
      {price, hex_bytes("28 ff ff ff ff ff ff ff ff ff 02"), "Price.amount: invalid varint"},
      {price, hex_bytes("28 ff ff ff ff ff ff ff ff ff 01"), ""},
      {price, hex_bytes("80 80 80 80 10"), "invalid key value: 4294967296"},
      {price, hex_bytes("0e"), "invalid wire type value: 6"},
      {price, hex_bytes("0f"), "invalid wire type value: 7"},
      {price, hex_bytes("00"), "invalid tag value: 0"},
      {price, hex_bytes("82 80 80 80 10"), "invalid key value: 4294967298"},
      // Known fields.
      {price, hex_bytes("0a 05 61"), "Price.last_done: buffer underflow"},
      {price, hex_bytes("0a 01 ff"), "Price.last_done: " + std::string(not_utf8)},
      {price, hex_bytes("0a 03 ed a0 80"), "Price.last_done: " + std::string(not_utf8)},  // surrogate
      {price, hex_bytes("0a 02 c0 80"), "Price.last_done: " + std::string(not_utf8)},     // overlong
      {price, hex_bytes("0a 04 f0 9f 98 80"), ""},
      {price, hex_bytes("08 01"), "Price.last_done: invalid wire type: Varint (expected LengthDelimited)"},
      {price, hex_bytes("0c"), "Price.last_done: invalid wire type: EndGroup (expected LengthDelimited)"},
      {price, hex_bytes("2a 00"), "Price.amount: invalid wire type: LengthDelimited (expected Varint)"},
      {price, hex_bytes("29 00 00 00 00 00 00 00 00"), "Price.amount: invalid wire type: SixtyFourBit (expected Varint)"},
      {price, hex_bytes("28 ff"), "Price.amount: invalid varint"},
      // Unknown fields are skipped whatever their wire type; their errors name no field.
      {price, hex_bytes("98 06 01 99 06 00 00 00 00 00 00 00 00 9a 06 01 00 9d 06 00 00 00 00"), ""},
      {price, hex_bytes("9b 06 08 01 9c 06"), ""},
      {price, hex_bytes("9b 06 9b 06 9c 06 9c 06"), ""},
      {price, hex_bytes("9c 06"), "unexpected end group tag"},
      {price, hex_bytes("9b 06 94 06"), "unexpected end group tag"},
      {price, hex_bytes("9b 06"), "invalid varint"},
      {price, hex_bytes("9d 06 01 02"), "buffer underflow"},
      {price, hex_bytes("99 06 01"), "buffer underflow"},
      {price, hex_bytes("9a 06 05 00"), "buffer underflow"},
      {price, repeat("9b 06", 100) + repeat("9c 06", 100), ""},
      {price, repeat("9b 06", 101) + repeat("9c 06", 101), "recursion limit reached"},
      // Two levels deep.
      {rows, hex_bytes("0a 05 1a 03 12 01 ff"), deep + std::string(not_utf8)},
      {rows, hex_bytes("0a 05 1a 03 12 05 61"), deep + "buffer underflow"},
      {rows, hex_bytes("0a 04 1a 02 08 ff"), "Field.trade_status: " + row + "invalid varint"},
      {rows, hex_bytes("0a 04 1a 02 12 00"), ""},
      {rows, hex_bytes("0a 04 1a 02 10 01"), "Field.last_done: " + row + "invalid wire type: Varint (expected LengthDelimited)"},
      {rows, hex_bytes("0a 03 1a 01 00"), row + "invalid tag value: 0"},
      {rows, hex_bytes("0a 03 1a 01 ff"), row + "invalid varint"},
      {rows, hex_bytes("0a 03 1a 01 0e"), row + "invalid wire type value: 6"},
      {rows, hex_bytes("0a 07 1a 05 80 80 80 80 10"), row + "invalid key value: 4294967296"},
      {rows, hex_bytes("0a 04 1a 02 9c 06"), row + "unexpected end group tag"},
      {rows, hex_bytes("0a 05 1a 03 9d 06 01"), row + "buffer underflow"},
      // A nested field that runs past its message is read, then reported as the overrun.
      {rows, hex_bytes("0a 06 1a 03 12 02 61 62"), row + "delimited length exceeded"},
      {rows, hex_bytes("0a 03 1a 05 12"), row + "buffer underflow"},
      {rows, hex_bytes("0a 02 18 01"), "Security.field: GetStocksFieldsResponse.securities: invalid wire type: Varint (expected LengthDelimited)"},
      {rows, hex_bytes("08 01"), "GetStocksFieldsResponse.securities: invalid wire type: Varint (expected LengthDelimited)"},
      {rows, hex_bytes("0a 01 0a 01 61"), "GetStocksFieldsResponse.securities: delimited length exceeded"},
      {rows, hex_bytes("0a 03") + repeat("9b 06", 99) + repeat("9c 06", 99), "GetStocksFieldsResponse.securities: delimited length exceeded"},
      {rows, hex_bytes("0a 8c 03") + repeat("9b 06", 99) + repeat("9c 06", 99), ""},
      {rows, hex_bytes("0a 90 03") + repeat("9b 06", 100) + repeat("9c 06", 100), "GetStocksFieldsResponse.securities: recursion limit reached"},
      // Enumeration lists: packed or not, never another wire type.
      {request, hex_bytes("12 02 01 02 10 03 10 e7 07"), ""},
      {request, hex_bytes("15 01 00 00 00"), "GetStocksFieldsRequest.fields: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {request, hex_bytes("12 02 01 ff 01"), "GetStocksFieldsRequest.fields: delimited length exceeded"},
      {request, hex_bytes("12 03 01"), "GetStocksFieldsRequest.fields: buffer underflow"},
      {request, hex_bytes("12 01 ff"), "GetStocksFieldsRequest.fields: invalid varint"},
      // Map entries name no place of their own; the value's own fields do.
      {detail, hex_bytes("ea 03 03 0a 01 ff"), "StockDetail.channel_info: " + std::string(not_utf8)},
      {detail, hex_bytes("ea 03 05 12 03 22 01 ff"), "ChannelItem.sip_status: StockDetail.channel_info: " + std::string(not_utf8)},
      {detail, hex_bytes("ea 03 02 08 01"), "StockDetail.channel_info: invalid wire type: Varint (expected LengthDelimited)"},
      {detail, hex_bytes("ea 03 03 9d 06 00"), "StockDetail.channel_info: buffer underflow"},
      {detail, hex_bytes("e8 03 01"), "StockDetail.channel_info: invalid wire type: Varint (expected LengthDelimited)"},
      // Names in capitalised words.
      {detail, hex_bytes("82 02 03 0a 01 ff"), "AhPremium.counter_id: StockDetail.ah_premium: " + std::string(not_utf8)},
      {envelope::APIResponse::descriptor(), hex_bytes("1a 03 0a 01 ff"), "Any.type_url: ApiResponse.data: " + std::string(not_utf8)},
      {quote::QuoteMarketTime::descriptor(), hex_bytes("0a 03 0a 01 ff"), "SubMarketTime.sub_market: QuoteMarketTime.market_status: " + std::string(not_utf8)},
  };
  for (const auto& c : cases) {
    auto walked = walk_message(*c.type, c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(walked) << c.type->name() << " " << walked.error().message;
    } else {
      ASSERT_FALSE(walked) << c.type->name() << " expected: " << c.error;
      EXPECT_EQ(walked.error().message, std::string(prefix) + c.error);
    }
  }
}

TEST(Walker, WhatItAcceptsParses) {
  // Deep unknown groups inside a nested message, at the walker's limit: libprotobuf's own budget
  // must not refuse them.
  auto bytes = hex_bytes("0a 8c 03") + repeat("9b 06", 99) + repeat("9c 06", 99);
  auto rows = decode<quote::GetStocksFieldsResponse>(bytes);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->securities_size(), 1);
  auto groups = decode<quote::Price>(repeat("9b 06", 100) + repeat("9c 06", 100));
  ASSERT_TRUE(groups) << groups.error().message;
}

TEST(Decode, KeepsNothingOfARefusedMessage) {
  quote::Price price;
  price.set_last_done("1");
  auto r = decode_into(price, hex_bytes("12 01 32 0a 01 ff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(price.ByteSizeLong(), 0u);
}

TEST(Decode, BadInputWritesNothingToStandardError) {
  ::testing::internal::CaptureStderr();
  for (std::string_view hex : {"0a 01 ff", "0a 02 c0 80", "9c 06", "0e", "ff", "0a 05 61", "12 01 ff 0a 01 31"}) {
    quote::StockDetail detail;
    EXPECT_FALSE(decode_into(detail, hex_bytes(hex))) << hex;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Decode, AcceptanceCases) {
  // An unknown field decodes as if it were absent, and is gone when encoded again.
  auto with_unknown = decode<quote::Price>(hex_bytes("0a 01 31 98 06 01 9a 06 01 78"));
  ASSERT_TRUE(with_unknown);
  EXPECT_EQ(with_unknown->last_done(), "1");
  EXPECT_EQ(encode(*with_unknown), hex_bytes("0a 01 31"));

  // Field 19 of an option row's values is no field; the asks are field 29.
  auto option = decode<quote::OptionFieldsResponse::Field>(hex_bytes("9a 01 02 08 01 ea 01 02 08 02"));
  ASSERT_TRUE(option);
  ASSERT_EQ(option->ask_depths_size(), 1);
  EXPECT_EQ(option->ask_depths(0).price_level(), 2u);
  EXPECT_EQ(option->bid_depths_size(), 0);

  // An unlisted template survives decoding and encoding.
  auto tpl = decode<quote::StockDetail>(hex_bytes("c8 03 63"));
  ASSERT_TRUE(tpl);
  EXPECT_EQ(static_cast<int>(tpl->tpl()), 99);
  EXPECT_EQ(encode(*tpl), hex_bytes("c8 03 63"));

  // Of two map entries with the same key the later wins.
  auto maps = decode<quote::StockDetail>(hex_bytes("ea 03 07 0a 01 61 12 02 08 01  ea 03 07 0a 01 61 12 02 08 02"));
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->channel_info().size(), 1u);
  EXPECT_EQ(maps->channel_info().at("a").tradeable(), 2);

  // A nested message sent twice is merged.
  auto merged = decode<quote::StockDetail>(hex_bytes("82 02 03 0a 01 61  82 02 03 12 01 32"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ah_premium().counter_id(), "a");
  EXPECT_EQ(merged->ah_premium().last_done(), "2");

  // A row without values stays without them.
  auto rows = decode<quote::GetStocksFieldsResponse>(hex_bytes("0a 04 0a 02 41 42"));
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->securities(0).has_field());

  // Unknown fields inside nested messages are dropped too.
  auto auth = decode<quote::AuthResponse>(hex_bytes("2a 05 08 01 98 06 01"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(encode(*auth), hex_bytes("2a 02 08 01"));
}

TEST(Encode, RequestsFollowTheirWireRules) {
  quote::SubscribeRequest subscribe;
  auto* pair = subscribe.add_pairs();
  pair->add_type(quote::LIST_PRICE);
  pair->add_type(quote::DEPTH);
  pair->set_counter_id("ST/US/A");
  // Enumeration lists are packed; a zero time stamp is not written.
  EXPECT_EQ(encode(subscribe), hex_bytes("0a 0d 0a 02 01 04 12 07 53 54 2f 55 53 2f 41"));
  subscribe.set_timestamp(5);
  EXPECT_EQ(encode(subscribe), hex_bytes("0a 0d 0a 02 01 04 12 07 53 54 2f 55 53 2f 41 20 05"));
}

TEST(Encode, MapEntriesLeaveOutEmptyParts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string hex;
  };
  std::vector<Case> cases = {
      {{{"k", ""}}, "0a 03 0a 01 6b"},
      {{{"", "v"}}, "0a 03 12 01 76"},
      {{{"", ""}}, "0a 00"},
      {{{"k", "v"}}, "0a 06 0a 01 6b 12 01 76"},
      {{{"b", "2"}, {"a", "1"}}, "0a 06 0a 01 61 12 01 31 0a 06 0a 01 62 12 01 32"},
  };
  for (const auto& c : cases) {
    quote::SetMetaDataRequest meta;
    for (const auto& [k, v] : c.entries) (*meta.mutable_metadata())[k] = v;
    EXPECT_EQ(encode(meta), hex_bytes(c.hex)) << c.hex;
    auto back = decode<quote::SetMetaDataRequest>(encode(meta));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->metadata().size(), c.entries.size());
  }

  // The map is the highest field, so it follows the others.
  quote::AuthRequest auth;
  auth.set_token("t");
  auth.set_support_overnight(true);
  (*auth.mutable_client_features())["f"] = "";
  EXPECT_EQ(encode(auth), hex_bytes("0a 01 74 20 01 2a 03 0a 01 66"));
  quote::ReconnectRequest reconnect;
  reconnect.set_session_id("s");
  (*reconnect.mutable_client_features())["f"] = "1";
  EXPECT_EQ(encode(reconnect), hex_bytes("0a 01 73 2a 06 0a 01 66 12 01 31"));
}

TEST(Enumerations, FromNumber) {
  EXPECT_EQ(enum_from_number<quote::StockTemplate>(33), quote::TPL_INLINE_WARRANT);
  EXPECT_EQ(enum_from_number<quote::StockTemplate>(7).error(), "invalid enumeration value");
  EXPECT_EQ(enum_from_number<quote::KlineRequest::Session>(102), quote::KlineRequest::NormalAndOverNight);
  EXPECT_FALSE(enum_from_number<quote::SubscribeType>(13));
}

TEST(Names, CapitalisedWords) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"AHPremium", "AhPremium"}, {"APIResponse", "ApiResponse"}, {"GetStocksFieldsResponse", "GetStocksFieldsResponse"},
      {"TPL_INLINE_WARRANT", "TplInlineWarrant"}, {"TPL_Unknown", "TplUnknown"}, {"Close", "Close"},
      {"QUOTE_SRC_TYPE_DEEPLY_DEPTH", "QuoteSrcTypeDeeplyDepth"}, {"NoAdjust", "NoAdjust"}, {"EPS_TTM", "EpsTtm"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalised_words(in), out) << in;
}

}  // namespace
}  // namespace engine::proto
