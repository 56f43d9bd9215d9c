// The generated descriptors hold exactly the gateway's schema: message, field, map and enumeration
// counts, and the numbering traps.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "engine/proto/messages_impl.h"

namespace engine::proto {
namespace {

namespace pb = google::protobuf;

// Running totals for one file. The enumeration fields take in file-level enumerations as well as
// those nested in messages. values_by_enum is keyed by the fully qualified name, so the two nested
// `Direction` enumerations stay apart.
struct Counts {
  int messages = 0;
  int empty_messages = 0;
  int fields = 0;
  int maps = 0;
  int enums = 0;
  int enum_values = 0;
  std::map<std::string, int> values_by_enum;
};

// Adds a message and, by recursion, its nested types to the totals in `c`, which carries the
// counts through the whole walk. A map field counts under both fields and maps, but its synthetic
// entry type is turned away first, so the entry's key and value don't inflate the field count.
void count_message(const pb::Descriptor* d, Counts& c) {
  if (d->options().map_entry()) return;  // the entries of map fields are not schema messages
  ++c.messages;
  if (d->field_count() == 0) ++c.empty_messages;
  c.fields += d->field_count();
  // is_map() is a bool, so a map field adds 1 and another field adds 0.
  for (int i = 0; i < d->field_count(); ++i) c.maps += d->field(i)->is_map();
  for (int i = 0; i < d->enum_type_count(); ++i) {
    ++c.enums;
    c.enum_values += d->enum_type(i)->value_count();
    c.values_by_enum[d->enum_type(i)->full_name()] = d->enum_type(i)->value_count();
  }
  for (int i = 0; i < d->nested_type_count(); ++i) count_message(d->nested_type(i), c);
}

Counts count_file(const pb::FileDescriptor* f) {
  Counts c;
  for (int i = 0; i < f->message_type_count(); ++i) count_message(f->message_type(i), c);
  // Enumerations declared at file level belong to no message, so the recursive walk doesn't reach
  // them.
  for (int i = 0; i < f->enum_type_count(); ++i) {
    ++c.enums;
    c.enum_values += f->enum_type(i)->value_count();
    c.values_by_enum[f->enum_type(i)->full_name()] = f->enum_type(i)->value_count();
  }
  return c;
}

TEST(Schema, QuoteFileHasTheGatewaysMessagesAndEnumerations) {
  // StockDetail is just a way in: a message's descriptor leads to the file that declares it.
  const pb::FileDescriptor* f = quote::StockDetail::descriptor()->file();
  EXPECT_EQ(f->package(), "zq.quote.gateway");
  Counts c = count_file(f);
  EXPECT_EQ(c.messages, 63);
  EXPECT_EQ(c.empty_messages, 2);
  EXPECT_EQ(c.fields, 510);
  EXPECT_EQ(c.maps, 6);
  EXPECT_EQ(c.enums, 10);
  EXPECT_EQ(c.enum_values, 152);
  std::map<std::string, int> expected = {
      {"zq.quote.gateway.SubscribeType", 14},
      {"zq.quote.gateway.QuoteField", 78},
      {"zq.quote.gateway.StockTemplate", 20},
      {"zq.quote.gateway.QuoteSrc", 22},
      {"zq.quote.gateway.PriceLevelType", 4},
      {"zq.quote.gateway.QuoteSrcType", 3},
      {"zq.quote.gateway.KlineRequest.Direction", 2},
      {"zq.quote.gateway.KlineRequest.AdjustType", 2},
      {"zq.quote.gateway.KlineRequest.Session", 4},
      {"zq.quote.gateway.GetTradesResponse.Direction", 3},
  };
  // Comparing whole maps makes an added, missing or renamed enumeration fail, not just a wrong
  // count. The ten value counts add up to the 152 checked above.
  EXPECT_EQ(c.values_by_enum, expected);
  EXPECT_NE(quote::QuoteField_descriptor()->FindValueByName("Close"), nullptr);
}

TEST(Schema, EnvelopeFileHasThreeMessages) {
  Counts c = count_file(envelope::APIResponse::descriptor()->file());
  EXPECT_EQ(c.messages, 3);
  EXPECT_EQ(c.fields, 6);
}

// FindFieldByNumber() returns null for a number the message doesn't declare, so the null checks
// pin gaps in the numbering; a field added at one of those numbers fails here.
TEST(Schema, NumberingTrapsAreKept) {
  auto* option_field = quote::OptionFieldsResponse::Field::descriptor();
  EXPECT_EQ(option_field->FindFieldByName("ask_depths")->number(), 29);
  EXPECT_EQ(option_field->FindFieldByNumber(19), nullptr);
  EXPECT_EQ(quote::AuthResponse::descriptor()->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(quote::StockDetail::descriptor()->FindFieldByNumber(53), nullptr);
  EXPECT_EQ(quote::WarrantDetailResponse::descriptor()->FindFieldByNumber(20), nullptr);
  EXPECT_EQ(quote::WarrantDetailResponse::descriptor()->FindFieldByNumber(21), nullptr);
  EXPECT_EQ(quote::OrderBookRequest::descriptor()->FindFieldByNumber(2), nullptr);
  // The push's sub-market time is its own message, not the session's.
  EXPECT_NE(quote::QuoteMarketTime::SubMarketTime::descriptor(), quote::SubMarketTime::descriptor());
  EXPECT_EQ(quote::QuoteMarketTime::SubMarketTime::descriptor()->FindFieldByName("delay_trade_status")->number(), 4);
}

}  // namespace
}  // namespace engine::proto
