// Fuzz target: the protocol-buffer walker in front of libprotobuf.
//
// The first byte picks the message type, the rest is the body. The last three choices read the
// body as the Base64 text of a text-channel body (market time, quote change, news article), which
// must fail with Base64's own text or agree with the walker on the decoded bytes. Checks beyond "no crash": what the
// walker accepts libprotobuf parses, encodes again, and that encoding decodes to the same message
// and prints as JSON and debug text; what the walker refuses carries the prefix, a path of
// "Message.field: " entries and exactly one known reason; the walker's quick way and its full
// rules accept the same bodies with the same flags.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "engine/proto/debug_text.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/text_push_impl.h"
#include "engine/proto/walker_impl.h"
#include "engine/util/base64.h"
#include "engine/ws/text/news/news.h"
#include "engine/util/json/write.h"

namespace {

namespace pb = google::protobuf;

// The seeds in fuzz/corpus/proto/ begin with the index of their type in this list
// (engine/proto/testdata/make-fixtures.sh writes them from this list).
constexpr const char* type_names[] = {
    "gateway.APIResponse", "gateway.Error", "gateway.Heartbeat",
    "zq.quote.gateway.AuthResponse", "zq.quote.gateway.BrokerList", "zq.quote.gateway.GetStocksFieldsResponse",
    "zq.quote.gateway.GetTradesResponse", "zq.quote.gateway.KlineResponse", "zq.quote.gateway.OptionDetailResponse",
    "zq.quote.gateway.OptionFieldsResponse", "zq.quote.gateway.OrderBookResponse", "zq.quote.gateway.PushOrderBook",
    "zq.quote.gateway.QuoteDepth", "zq.quote.gateway.QuoteDetail", "zq.quote.gateway.QuoteLevelStatus",
    "zq.quote.gateway.QuoteList", "zq.quote.gateway.QuoteMarketTime", "zq.quote.gateway.QuoteOptionListPrice",
    "zq.quote.gateway.QuoteOptionPrice", "zq.quote.gateway.QuoteTrades", "zq.quote.gateway.SetMetaDataResponse",
    "zq.quote.gateway.StockDetail", "zq.quote.gateway.SubscribeResponse", "zq.quote.gateway.WarrantDetailResponse",
    // Requests the engine only encodes: their maps and packed lists are worth reading too.
    "zq.quote.gateway.AuthRequest", "zq.quote.gateway.SetMetaDataRequest", "zq.quote.gateway.GetStocksFieldsRequest",
    "zq.quote.gateway.SubscribeRequest",
    // The text channel's bodies, as bytes.
    "text_push.MarketTime", "text_push.QuoteChange", "text_push.Article",
};
constexpr std::size_t type_count = sizeof(type_names) / sizeof(type_names[0]);
// The same three, behind their Base64 front.
constexpr std::size_t base64_count = 3;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "proto_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool starts_with_number(std::string_view s, std::string_view head) {
  if (!s.starts_with(head) || s.size() == head.size()) return false;
  for (char c : s.substr(head.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool known_reason(std::string_view r) {
  static constexpr std::string_view fixed[] = {
      "invalid varint", "invalid tag value: 0", "delimited length exceeded", "buffer underflow",
      "invalid string value: data is not UTF-8 encoded", "unexpected end group tag", "recursion limit reached",
  };
  for (auto f : fixed)
    if (r == f) return true;
  if (starts_with_number(r, "invalid key value: ")) return true;
  if (r == "invalid wire type value: 6" || r == "invalid wire type value: 7") return true;
  static constexpr std::string_view wires[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  for (auto found : wires)
    for (auto expected : wires)
      if (found != expected && r == "invalid wire type: " + std::string(found) + " (expected " + std::string(expected) + ")")
        return true;
  return false;
}

// "Message.field: " entries, then one reason.
void check_error(const std::string& text) {
  constexpr std::string_view prefix = "failed to decode Protobuf message: ";
  if (!text.starts_with(prefix)) fail("error without prefix", text);
  std::string_view rest = std::string_view(text).substr(prefix.size());
  for (;;) {
    std::size_t i = 0;
    while (i < rest.size() && is_word(rest[i])) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != '.') break;
    std::size_t j = i + 1;
    while (j < rest.size() && is_word(rest[j])) ++j;
    if (j == i + 1 || rest.substr(j, 2) != ": ") break;
    rest.remove_prefix(j + 2);
  }
  if (!known_reason(rest)) fail("unknown reason", text);
}

// A text body: Base64 first, then the walker; a decoded body prints as debug text and JSON.
template <typename M, typename Decode>
void check_text_body(std::string_view text, Decode decode) {
  auto decoded = decode(text);
  auto bytes = engine::util::base64_decode(text);
  if (!bytes) {
    if (decoded || decoded.error() != bytes.error()) fail("Base64 error not passed on", bytes.error());
    return;
  }
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto walked = engine::proto::walk_message(*M::descriptor(), raw);
  if (walked.has_value() != decoded.has_value()) fail("walker and body decoder disagree", std::string(text));
  if (!decoded) {
    if (decoded.error() != walked.error().message) fail("body error differs from the walker's", decoded.error());
    check_error(decoded.error());
    return;
  }
  (void)engine::proto::debug_text(*decoded);
  (void)engine::util::json::to_text(engine::ws::text::news::news_record_to_json(*decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t choice = data[0] % (type_count + base64_count);
  if (choice >= type_count) {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (choice - type_count) {
      case 0: check_text_body<text_push::MarketTime>(text, engine::proto::decode_market_time); break;
      case 1: check_text_body<text_push::QuoteChange>(text, engine::proto::decode_quote_change); break;
      default: check_text_body<text_push::Article>(text, engine::proto::decode_news); break;
    }
    return 0;
  }
  const pb::Descriptor* type = engine::proto::find_message_descriptor(type_names[choice]);
  if (type == nullptr) fail("type missing", type_names[choice]);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto walked = engine::proto::walk_message(*type, body);
  // The walker's quick way through valid input answers as its full rules do.
  auto quick = engine::proto::walk(*type, body);
  auto full = engine::proto::walk_in_full(*type, body);
  if (quick.has_value() != full.has_value())
    fail("quick and full walks disagree", quick ? full.error().message : quick.error().message);
  if (quick && (quick->unknown_fields != full->unknown_fields || quick->nesting != full->nesting))
    fail("quick and full walks disagree on flags", type->full_name());
  auto decoded = engine::proto::decode_dynamic_message(*type, body);
  if (walked.has_value() != decoded.has_value())
    fail("walker and parser disagree", decoded ? std::string("parsed") : decoded.error().message);
  if (!decoded) {
    check_error(decoded.error().message);
    return 0;
  }
  std::string again = decoded->encode();
  auto second = engine::proto::decode_dynamic_message(*type, again);
  if (!second) fail("re-encoded message does not decode", second.error().message);
  if (!pb::util::MessageDifferencer::Equals(decoded->message(), second->message())) fail("round trip changed the message", type->full_name());
  // The price pushes always print; an envelope's Any may name a type the pool lacks, an error.
  auto json = engine::proto::dynamic_message_to_json(decoded->message());
  std::string_view name = type->name();
  bool price_push = name == "QuoteDetail" || name == "QuoteList" || name == "QuoteOptionPrice" || name == "QuoteOptionListPrice";
  if (!json && price_push) fail("no JSON", json.error());
  (void)engine::proto::debug_text(decoded->message());
  return 0;
}
