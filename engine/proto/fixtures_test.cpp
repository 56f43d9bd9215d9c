// Fixtures made by protoc from the text files in testdata/ (make-fixtures.sh): every answer and push
// kind decodes through the walker and encodes back to protoc's bytes; messages filled at random by
// reflection round-trip.
#include <filesystem>
#include <random>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "engine/proto/debug_text.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/push_json.h"
#include "engine/proto/test_fixtures.h"
#include "engine/util/json/write.h"

namespace engine::proto {
namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;

using testing::fixture_type;
using testing::read_file;
using testing::testdata;

// Takes the name without its extension and returns the raw bytes.
std::string fixture(std::string_view name) { return read_file(testdata() / (std::string(name) + ".bin")); }

// On a failed decode this records the failure and returns a default message, so the caller's
// checks still run on a valid object and do not dereference an empty result.
template <typename M>
M decoded_fixture(std::string_view name) {
  auto m = decode<M>(fixture(name));
  EXPECT_TRUE(m) << name << ": " << m.error().message;
  return m ? std::move(*m) : M();
}

TEST(Fixtures, EveryKindDecodesAndEncodesBack) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(testdata())) {
    if (entry.path().extension() != ".bin") continue;
    std::string name = entry.path().stem().string();
    // The file's base name selects the message type, so a new fixture needs a name that
    // fixture_type can map.
    const pb::Descriptor* type = fixture_type(name);
    ASSERT_NE(type, nullptr) << name;
    std::string bytes = read_file(entry.path());
    auto message = decode_dynamic_message(*type, bytes);
    ASSERT_TRUE(message) << name << ": " << message.error().message;
    // Comparing bytes is stricter than comparing messages: a field written out of order or a
    // default written needlessly would fail here.
    EXPECT_EQ(message->encode(), bytes) << name;
    // Even a type without fields prints its name, so an empty text means that printing went wrong.
    EXPECT_FALSE(debug_text(message->message()).empty());
    ++count;
  }
  // Without a total, a directory with no fixtures would pass the loop unchecked. Adding or
  // removing a .bin file means changing this number.
  EXPECT_EQ(count, 35);
}

// The messages are built from the text files by the library's own parser, so encode is compared
// with protoc's bytes without the walker's decoding taking part.
TEST(Fixtures, RequestsEncodeAsProtocDoes) {
  for (std::string_view name : {"AuthRequest", "ReconnectRequest", "SetMetaDataRequest", "SubscribeRequest", "UnsubscribeRequest",
                                "GetStocksFieldsRequest", "OptionFieldsRequest", "SecurityDetailRequest", "KlineRequest",
                                "GetTradesRequest", "OrderBookRequest"}) {
    const pb::Descriptor* type = find_message_descriptor("zq.quote.gateway." + std::string(name));
    ASSERT_NE(type, nullptr) << name;
    // New() hands over ownership, which the unique_ptr takes.
    std::unique_ptr<pb::Message> request(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(read_file(testdata() / (std::string(name) + ".txtpb")), request.get())) << name;
    EXPECT_EQ(encode(*request), fixture(name)) << name;
  }
}

// Reads single values through the typed accessors, which the byte comparison does not touch.
TEST(Fixtures, ValuesLandInTheirFields) {
  auto auth = decoded_fixture<quote::AuthResponse>("AuthResponse");
  ASSERT_EQ(auth.user_quote().sub_market_quote_size(), 1);
  const auto& sub = auth.user_quote().sub_market_quote(0);
  EXPECT_EQ(sub.market_time().delay_timestamp(), 1699999999000);
  EXPECT_EQ(sub.depth_level(0).depth_type(), quote::QUOTE_SRC_TYPE_DEEPLY_DEPTH);
  EXPECT_TRUE(sub.has_pre_post());
  EXPECT_TRUE(auth.quote_level_status().is_evicted());

  auto rows = decoded_fixture<quote::GetStocksFieldsResponse>("GetStocksFieldsResponse");
  ASSERT_EQ(rows.securities_size(), 2);
  // 2^64 - 1, which would read as -1 if it passed through a signed type; rise below covers a
  // negative number.
  EXPECT_EQ(rows.securities(0).field().amount(), 18446744073709551615ull);
  EXPECT_EQ(rows.securities(0).field().rise(), -3);
  EXPECT_EQ(rows.securities(0).field().ah_premium().counter_id(), "ST/SH/600000");
  EXPECT_EQ(rows.securities(0).field().overnight_price().amount(), 5u);
  // Presence has to survive decoding: a row sent without its field message must not look like one
  // with default values.
  EXPECT_FALSE(rows.securities(1).has_field());

  auto detail = decoded_fixture<quote::StockDetail>("StockDetail");
  // at() does not insert, so a missing key cannot pass as a default entry the way it would with
  // operator[].
  EXPECT_EQ(detail.channel_info().at("US").sip_status(), "ok");
  EXPECT_EQ(detail.cnconnect_neue(), -1);
  EXPECT_EQ(detail.overnight_ask_depths(0).price(), "190.1");

  auto options = decoded_fixture<quote::OptionFieldsResponse>("OptionFieldsResponse");
  EXPECT_EQ(options.securities(0).field().ask_depths(0).price(), "1.6");

  auto warrant = decoded_fixture<quote::WarrantDetailResponse>("WarrantDetailResponse");
  EXPECT_TRUE(warrant.latency());
  EXPECT_EQ(warrant.channel_info().at("HK").margin(), true);

  auto trades = decoded_fixture<quote::GetTradesResponse>("GetTradesResponse");
  EXPECT_EQ(trades.trades(1).amount(), -1);

  auto book = decoded_fixture<quote::OrderBookResponse>("OrderBookResponse");
  // The bids are absent, which differs from a bids message that is present but empty.
  EXPECT_FALSE(book.has_bids());
  EXPECT_EQ(book.rejected(0), quote::ARCA_BOOK_ORDER);

  auto api = decoded_fixture<envelope::APIResponse>("APIResponse");
  EXPECT_EQ(api.code(), -7);
  // An octal escape ends after three digits, so this is three bytes: 0a, 01 and the character 1.
  // They are themselves an encoded message, field 1 holding the text "1", kept here undecoded.
  EXPECT_EQ(api.data().value(), "\n\0011");

  auto market = decoded_fixture<quote::QuoteMarketTime>("QuoteMarketTime");
  ASSERT_EQ(market.market_status_size(), 3);
  EXPECT_EQ(market.market_status(2).sub_market(), "SHAA");
  EXPECT_EQ(decoded_fixture<quote::QuoteDetail>("QuoteDetail").quote_src(), 21);
  // A type without fields encodes to nothing, so its fixture is an empty body that must still
  // decode.
  EXPECT_EQ(decoded_fixture<quote::SetMetaDataResponse>("SetMetaDataResponse").ByteSizeLong(), 0u);
}

TEST(Fixtures, PushJsonGolden) {
  // Follows the run-time path: type by name, decoding by the walker, then the generic printer. The
  // checks after the next four use the hand-written converters, whose rules differ.
  auto json_of = [](std::string_view name) {
    const pb::Descriptor& type = expect_message_found(find_message_descriptor("zq.quote.gateway." + std::string(name)));
    auto m = decode_dynamic_message(type, fixture(name));
    EXPECT_TRUE(m);
    auto j = dynamic_message_to_json(m->message());
    EXPECT_TRUE(j);
    return util::json::to_text(*j);
  };
  // 64-bit numbers such as sequence stand in quotes and 32-bit ones such as trade_status do not;
  // fields at their default have no key.
  EXPECT_EQ(json_of("QuoteDetail"),
            R"({"counter_id":"ST/US/AAPL","last_done":"189.5","trade_status":108,"market_price":"190",)"
            R"("timestamp":"1700000000123","sequence":"7","total_amount":"123","total_balance":"23310","rise":"3",)"
            R"("sub_status":1,"open":"188","amount":"100","update_kline":true,"prev_close":"187.2","quote_src":21})");
  EXPECT_EQ(json_of("QuoteList"),
            R"({"counter_id":"ST/HK/700","last_done":"300.2","trade_status":101,"timestamp":"1700000000",)"
            R"("sequence":"8","total_amount":"123","total_balance":"36924.6","inflow":"-5","prev_close":"297.4","quote_src":7})");
  EXPECT_EQ(json_of("QuoteOptionPrice"),
            R"({"counter_id":"OP/US/AAPL240119C190000","last_done":"1.5","trade_status":108,"timestamp":"1700000000",)"
            R"("sequence":"11","open":"1.2","amount":"10","open_interest":"1200","implied_volatility":"0.31"})");
  EXPECT_EQ(json_of("QuoteOptionListPrice"),
            R"({"counter_id":"OP/US/AAPL240119C190000","last_done":"1.5","trade_status":108,"sequence":"12",)"
            R"("bid_volume":"5","bid_price":"1.4","ask_volume":"6","ask_price":"1.6","open_interest":"1200"})");

  using util::json::to_text;
  // Unlike the generic printer, this converter keeps defaults (count 0, an empty bid list) and
  // writes 64-bit numbers bare. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // digits would change if the value passed through one.
  EXPECT_EQ(to_text(quote_depth_to_json(decoded_fixture<quote::QuoteDepth>("QuoteDepth"))),
            R"({"counter_id":"ST/HK/700","bid_depths":[],"ask_depths":[{"price_level":1,"count":0,"volume":9007199254740993,)"
            R"("price":"300.2"},{"price_level":2,"count":0,"volume":5,"price":"300.4"}],"timestamp":1700000000,"sequence":9,"quote_src":7})");
  // A level without brokers keeps its entry, with an empty list.
  EXPECT_EQ(to_text(broker_list_to_json(decoded_fixture<quote::BrokerList>("BrokerList"))),
            R"({"counter_id":"ST/HK/700","sequence":10,"bid_brokers":[{"price_level":1,"brokers":["1234","5678"]}],)"
            R"("ask_brokers":[{"price_level":2,"brokers":[]}]})");
  // A side that was not sent is written as null and its key stays.
  EXPECT_EQ(to_text(push_order_book_to_json(decoded_fixture<quote::PushOrderBook>("PushOrderBook"))),
            R"({"counter_id":"ST/US/AAPL","sequence":14,"asks":null,"bids":{"total_volume":100,"orders":[{"price_level":1,)"
            R"("price":"189.4","volume":100,"details":[{"id":5,"volume":100,"mp_id":2}]}]}})");
  EXPECT_EQ(to_text(quote_trades_to_json(decoded_fixture<quote::QuoteTrades>("QuoteTrades"))),
            R"({"counter_id":"ST/US/AAPL","trades":[{"price":"189.5","amount":100,"timestamp":1700000000,"direction":2,)"
            R"("trade_type":"I","sequence":13,"exchange_id":3,"trade_session":0}],"quote_src":1})");
  // Only the beginning is compared, which covers the first market's entry in full.
  EXPECT_TRUE(to_text(quote_market_time_to_json(decoded_fixture<quote::QuoteMarketTime>("QuoteMarketTime")))
                  .starts_with(R"({"market_status":[{"sub_market":"USAA","trade_status":203,"timestamp":1700000000,)"
                               R"("delay_trade_status":108,"delay_timestamp":1699999100,"sub_status":1,"delay_sub_status":2},)"));
}

// Fills every field with a random value: texts with multi-byte characters and empty ones, enum
// numbers the schema does not list, maps with empty keys and values, nested messages a few deep.
class Filler {
 public:
  // The seed fixes the generator's sequence, so a failing run can be repeated with the same build.
  explicit Filler(unsigned seed) : rng_(seed) {}

  // `depth` is how many more levels of nested messages may be added. Starting from 3, messages
  // three levels down get their scalar fields but no further messages.
  void fill(pb::Message& m, int depth) {
    const pb::Descriptor& d = *m.GetDescriptor();
    const pb::Reflection& r = *m.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor& f = *d.field(i);
      // About one field in four stays unset, so absent messages and default values are covered
      // too.
      if (pick(4) == 0) continue;
      // Repeated fields and maps get 0 to 3 elements; 0 leaves the field empty.
      int n = f.is_repeated() ? pick(4) : 1;
      for (int k = 0; k < n; ++k) {
        switch (f.cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_INT32: set(r, m, f, &pb::Reflection::SetInt32, &pb::Reflection::AddInt32, static_cast<std::int32_t>(rng_())); break;
          case pb::FieldDescriptor::CPPTYPE_INT64: set(r, m, f, &pb::Reflection::SetInt64, &pb::Reflection::AddInt64, static_cast<std::int64_t>(wide())); break;
          case pb::FieldDescriptor::CPPTYPE_UINT32: set(r, m, f, &pb::Reflection::SetUInt32, &pb::Reflection::AddUInt32, static_cast<std::uint32_t>(rng_())); break;
          case pb::FieldDescriptor::CPPTYPE_UINT64: set(r, m, f, &pb::Reflection::SetUInt64, &pb::Reflection::AddUInt64, wide()); break;
          case pb::FieldDescriptor::CPPTYPE_BOOL: set(r, m, f, &pb::Reflection::SetBool, &pb::Reflection::AddBool, pick(2) == 1); break;
          case pb::FieldDescriptor::CPPTYPE_ENUM: {
            // About one time in three the number is 999; otherwise it is one of the listed values.
            // Set by number, since 999 has no value descriptor.
            int number = pick(3) == 0 ? 999 : f.enum_type()->value(pick(f.enum_type()->value_count()))->number();
            set(r, m, f, &pb::Reflection::SetEnumValue, &pb::Reflection::AddEnumValue, number);
            break;
          }
          case pb::FieldDescriptor::CPPTYPE_STRING: {
            std::string s = text();
            // Bytes fields share this case, as reflection handles them as strings as well.
            if (f.is_repeated()) r.AddString(&m, &f, s);
            else r.SetString(&m, &f, s);
            break;
          }
          case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            // Without this limit a type that contains itself could nest without a fixed bound. The
            // break leaves only the switch, so the remaining fields are still filled.
            if (depth == 0) break;
            // For a map this adds an entry message whose key is filled like any other field, so
            // the same key can come up twice.
            fill(f.is_repeated() ? *r.AddMessage(&m, &f) : *r.MutableMessage(&m, &f), depth - 1);
            break;
          // Kinds without a case above, such as float and double, stay unset.
          default: break;
        }
      }
    }
  }

 private:
  // Takes the setter and the adder of one kind as pointers to members of Reflection and calls the
  // one that fits the field; the wrong one would be a fatal usage error.
  template <typename T, typename Set, typename Add>
  void set(const pb::Reflection& r, pb::Message& m, const pb::FieldDescriptor& f, Set s, Add a, T v) {
    if (f.is_repeated()) (r.*a)(&m, &f, v);
    else (r.*s)(&m, &f, v);
  }
  // Gives 0 to n - 1, and n must be above zero. An enumeration has at least one value, so the call
  // with value_count() meets that.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // The generator yields 32 bits at a time, so two draws are joined to reach the high half of a
  // 64-bit field.
  std::uint64_t wide() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }
  std::string text() {
    // Each part is complete UTF-8, with characters of one to four bytes, because the walker
    // rejects texts that are not. pick(8) below must match the number of parts.
    static const char* parts[] = {"a", "Z9", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "--", "1.25", " "};
    std::string s;
    for (int i = pick(5); i > 0; --i) s += parts[pick(8)];
    return s;
  }
  std::mt19937 rng_;
};

void all_messages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  // Map entry types are synthesised for map fields; they get filled through the message that holds
  // the map and are not tested alone.
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) all_messages(d->nested_type(i), out);
}

TEST(RandomMessages, PassTheWalkerAndRoundTrip) {
  std::vector<const pb::Descriptor*> types;
  // One message of each schema file is enough to reach the file and, through it, all its messages,
  // so a type added to either file is tested without a change here.
  for (const pb::FileDescriptor* f : {quote::StockDetail::descriptor()->file(), envelope::APIResponse::descriptor()->file()})
    for (int i = 0; i < f->message_type_count(); ++i) all_messages(f->message_type(i), types);
  // One generator serves all types in turn, so adding a type also changes the values drawn for
  // those after it.
  Filler filler(20240601);
  for (const pb::Descriptor* type : types) {
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    for (int round = 0; round < 8; ++round) {
      std::unique_ptr<pb::Message> original(prototype->New());
      filler.fill(*original, 3);
      // Random map keys may repeat; one parse settles them (the later entry wins) before comparing.
      original->ParseFromString(original->SerializeAsString());
      // Both encodings must decode to the same message: the library's gives the walker input that
      // the engine's encoder did not write, and the engine's own checks that encoder.
      for (const std::string& bytes : {original->SerializeAsString(), encode(*original)}) {
        auto back = decode_dynamic_message(*type, bytes);
        ASSERT_TRUE(back) << type->full_name() << ": " << back.error().message;
        // Compared as messages and not as bytes, since map entries have no fixed order in the
        // library's default encoding.
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, back->message())) << type->full_name();
      }
    }
  }
}

}  // namespace
}  // namespace engine::proto
