/*
 * Pins the path from one message text to one event: `message` writes the JSON around a topic and
 * Base64 data, `text_dispatch` reads it, and `outcome` flattens command, type and decoded data
 * into one line that a table can compare. Protocol-buffer inputs are spelled out as wire bytes.
 * Separate tests check what that line leaves out: the kept body, the log lines, and the error
 * texts of `read_text_response`, which is called directly because `text_dispatch` folds such
 * failures into one "unknown" event.
 */
#include "engine/ws/text/packets/dispatch.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/proto/test_bytes.h"
#include "engine/util/base64.h"
#include "engine/util/json/write.h"
#include "engine/ws/text/packets/response_impl.h"

namespace engine::ws::text::packets {
namespace {

namespace json = util::json;
using proto::testing::hex_bytes;

std::string b64(std::string_view bytes) { return util::base64_encode(bytes); }

// The writer escapes topic and data, so this gives well-formed objects with two text members;
// broken shapes, such as repeated keys or trailing text, have to be written by hand in the table.
std::string message(std::string_view topic, std::string_view data) {
  return json::to_text(json::Value(json::Object{{"t", json::Value(topic)}, {"d", json::Value(data)}}));
}

// "command type data" of an event, or "MemberInfoMissing".
std::string outcome(const std::expected<binary::PushEvent, MemberInfoMissing>& result) {
  // Must come first: `result->command` needs a value, and an expected that holds its error has
  // none.
  if (!result) return "MemberInfoMissing";
  return json::to_text(binary::command_to_json(result->command)) + " " + result->type + " " + json::to_text(result->data);
}

// counter_id "A", id 2^64 - 1, emotion -1, change_values "x" and "".
const std::string quote_change = hex_bytes("0a 01 41 20 ff ff ff ff ff ff ff ff ff 01 28 ff ff ff ff 0f 42 01 78 42 00");
// Fields absent from the bytes still appear, as 0 or an empty text, so the keys do not depend on
// the input. The id stays the full unsigned value, while the five-byte varint ff ff ff ff 0f, 32
// one bits, is read as a signed -1.
const std::string quote_change_json =
    R"({"counter_id":"A","name":"","alert_time":0,"id":18446744073709551615,"emotion":-1,"alert_type":0,)"
    R"("alert_name":"","change_values":["x",""],"today_count":0,"lang":""})";
// market "SH", timestamp -5.
const std::string market_time = hex_bytes("0a 02 53 48 18 fb ff ff ff ff ff ff ff ff 01");
// Tag 18 is field 3 as a varint. Its ten bytes are -5 in 64-bit two's complement: the low seven
// bits are 1111011, and the continuation bit makes that fb.
const std::string market_time_json =
    R"({"market":"SH","trade_status":0,"timestamp":-5,"delay_trade_status":0,"delay_timestamp":0,"sub_status":0,)"
    R"("delay_sub_status":0})";

TEST(TextDispatch, Table) {
  const std::string close = R"("Close" unknown null)";
  struct Case {
    std::string text;
    std::string outcome;
  };
  // "quote/change/ST/HK/700" is compared as "quote/change" yet keeps its whole text as the type,
  // while "quote/changes" matches no kind and falls to Normal. Under "err" the integer 301001
  // yields `MemberInfoMissing`; the text "301001" and the real 301001.0 stay ordinary errors.
  // "MQ==" is Base64 for the text 1, and "MQ" without its padding is refused.
  std::vector<Case> cases = {
      {message("quote/change/ST/HK/700", b64(quote_change)), R"("PushQuoteChange" quote/change/ST/HK/700 )" + quote_change_json},
      {message("quote/change", b64(quote_change)), R"("PushQuoteChange" quote/change )" + quote_change_json},
      {message("quote/markettime", b64(market_time)), R"("PushMarketTime" quote/markettime )" + market_time_json},
      {message("quote/marketclear", b64(market_time)), R"("PushMarketTime" quote/marketclear )" + market_time_json},
      {message("quote/marketclear/x", b64(market_time)), R"("PushMarketTime" quote/marketclear/x )" + market_time_json},
      {message("quote/changes", b64(R"({"a":1})")), R"("PushNormal" quote/changes {"a":1})"},
      {message("private", b64(R"({"k":"v","n":[1,2]})")), R"("PushNormal" private {"k":"v","n":[1,2]})"},
      {message("watchlist/groups", b64(R"([{"group_id":5}])")), R"("PushNormal" watchlist/groups [{"group_id":5}])"},
      // A Normal number; repeated keys keep their first place and last value, at any depth.
      {message("private", b64(" 12 ")), R"("PushNormal" private 12)"},
      {message("private", b64(R"({"a":1,"b":{"x":1,"x":2},"a":3})")), R"("PushNormal" private {"a":3,"b":{"x":2}})"},
      // The back-end's error notices.
      {message("err", b64(R"({"c":301001,"m":"no member"})")), "MemberInfoMissing"},
      {message("err", b64(R"({"c":5})")), R"("PushError" error {"c":5})"},
      {message("err", b64(R"({"m":"x"})")), R"("PushError" error {"m":"x"})"},
      {message("err", b64(R"({"c":"301001"})")), R"("PushError" error {"c":"301001"})"},
      {message("err", b64(R"({"c":301001.0})")), R"("PushError" error {"c":301001.0})"},
      {message("err", b64("301001")), R"("PushError" error 301001)"},
      {message("err/x", b64(R"({"c":301001})")), R"("PushNormal" err/x {"c":301001})"},
      // The array form, white space, other members.
      {R"( ["private", ")" + b64("1") + R"("] )", R"("PushNormal" private 1)"},
      {R"({"x":{"deep":[1]},"t":"private","d":")" + b64("true") + R"("})", R"("PushNormal" private true)"},
      {R"({"x":1,"x":2,"t":"private","d":"MQ=="})", R"("PushNormal" private 1)"},
      // Unreadable messages.
      {R"({"t":5,"d":"MQ=="})", close},
      {R"({"t":"private","d":{"a":1}})", close},
      {R"({"t":"private","d":null})", close},
      {R"({"t":"private","t":"private","d":"MQ=="})", close},
      {R"({"t":"private"})", close},
      {R"(["private"])", close},
      {R"(["private","MQ==","x"])", close},
      {R"({"t":"private","d":"MQ=="} x)", close},
      {R"({"t":"private","d":"MQ=="}{})", close},
      {message("private", "MQ"), close},
      {message("private", ""), close},
      {message("private", b64("{")), close},
      {message("private", b64("1 2")), close},
      {message("private", "not base64!"), close},
      {message("quote/change/ST/HK/700", b64(hex_bytes("80"))), close},
      {message("news_v2", b64(hex_bytes("22 01"))), close},
      {"", close},
      {"not json", close},
      {"301001", close},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(text_dispatch(c.text)), c.outcome) << c.text;
}

TEST(TextDispatch, EventKeepsTheTextAsBody) {
  std::string text = message("private", b64("{}"));
  auto event = text_dispatch(text);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body, text);
  EXPECT_FALSE(event->counter_id);
  // The JSON form carries neither the body nor the absent counter_id, which is why both are
  // checked on the event itself.
  EXPECT_EQ(json::to_text(binary::push_event_to_json(*event)), R"({"command":"PushNormal","type":"private","data":{}})");
  auto bad = text_dispatch("x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "x");
  EXPECT_EQ(json::to_text(binary::push_event_to_json(*bad)), R"({"command":"Close","type":"unknown","data":null})");
}

TEST(TextDispatch, NewsTopics) {
  // The empty article: every key, from the news writer.
  for (std::string topic : {"news_v2", "stock_news_v2", "stock_news_hk_v2"}) {
    // Bytes 08 07 set field 1, the id, to 7, and 22 02 68 69 set field 4 to "hi". The rest stays
    // unset, yet the data has 64 keys, with the unset author as null.
    auto event = text_dispatch(message(topic, b64(hex_bytes("08 07 22 02 68 69"))));
    ASSERT_TRUE(event) << topic;
    EXPECT_EQ(json::to_text(binary::command_to_json(event->command)), R"("PushNews")");
    EXPECT_EQ(event->type, topic);
    ASSERT_TRUE(event->data.is_object());
    EXPECT_EQ(event->data.as_object().size(), 64u);
    EXPECT_EQ(event->data.find("id")->as_u64(), 7u);
    EXPECT_TRUE(event->data.find("author")->is_null());
  }
  // Only the prefix before the second "/" is compared: "news_v2/x" is its own prefix.
  auto longer = text_dispatch(message("news_v2/x", b64("1")));
  ASSERT_TRUE(longer);
  EXPECT_EQ(outcome(longer), R"("PushNormal" news_v2/x 1)");
  // "news" alone is no news topic.
  auto other = text_dispatch(message("news", b64("1")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->command, binary::Command::from_number(binary::Command::PushNormal));
}

TEST(TextDispatch, LogLines) {
  // Cleared between the steps below, so that a match cannot come from an earlier message.
  log::LogCapture capture;
  text_dispatch(message("quote/markettime", b64(market_time)));
  EXPECT_TRUE(capture.contains(
      "receive text ws message: MarketTime { topic: \"quote/markettime\", data: MarketTime { market: \"SH\", "
      "trade_status: 0, timestamp: -5, delay_trade_status: 0, delay_timestamp: 0, sub_status: 0, delay_sub_status: 0 } }"));
  capture.clear();
  text_dispatch(message("private", b64(R"({"a":"b"})")));
  EXPECT_TRUE(capture.contains(R"(receive text ws message: Normal { topic: "private", data: {"a":"b"} })"));
  capture.clear();
  std::string bad = R"({"t":"private","d":"MQ"})";
  text_dispatch(bad);
  // Exactly one line: a message that does not read must not also log a "receive text ws message"
  // line.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::debug);
  EXPECT_EQ(capture.events()[0].target, "engine::ws::text::client");
  EXPECT_EQ(capture.events()[0].message, "unsupported text ws message: " + bad);
  capture.clear();
  EXPECT_FALSE(text_dispatch(message("err", b64(R"({"c":301001})"))));
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  // Looks at the last line, so others may precede it. The notice is logged even though the call
  // returns an error instead of an event.
  EXPECT_EQ(events.back().level, log::Level::error);
  EXPECT_EQ(events.back().message, R"(receive text websocket error message: {"c":301001})");
  EXPECT_EQ(MemberInfoMissing::message, "member id empty");
}

TEST(TextDispatch, TopicPrefix) {
  struct Case {
    std::string_view topic, prefix;
  };
  // In "a/b/" the second slash is at index 3, which leaves "a/b"; in "//" it is at index 1, which
  // leaves "/".
  Case cases[] = {{"quote/change/ST/HK/700", "quote/change"}, {"private", "private"}, {"a/b", "a/b"},
                  {"a/b/", "a/b"},                            {"//", "/"},             {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(topic_prefix(c.topic), c.prefix) << c.topic;
}

TEST(TextResponse, ReadingTheEnvelope) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads
  };
  // This envelope names its kind in "type" instead of through the topic, and extra members are
  // ignored. "gA==" is the single byte 80, a varint that promises another byte and then ends, so
  // it passes the Base64 step that "MQ" fails and is refused by the protocol buffer step.
  std::vector<Case> cases = {
      {R"({"type":"Normal","topic":"t","data":"MQ==","extra":1})", ""},
      {R"({"type":"Other","topic":"t","data":"MQ=="})",
       "unknown variant `Other`, expected one of `MarketTime`, `News`, `QuoteChange`, `Normal`"},
      {R"({"topic":"t","data":"MQ=="})", "missing field `type`"},
      {R"({"type":"Normal","data":"MQ=="})", "missing field `topic`"},
      {R"({"type":"Normal","topic":"t"})", "missing field `data`"},
      {R"({"type":"Normal","topic":"t","data":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"Normal","topic":"t","data":"MQ"})", "Invalid padding"},
      {R"({"type":"QuoteChange","topic":"t","data":"gA=="})", "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    auto value = util::json::parse(c.json);
    ASSERT_TRUE(value);
    auto read = read_text_response(*value);
    if (c.error.empty()) {
      // The streamed `read.error()` is evaluated on failure alone, when an error does exist.
      ASSERT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace engine::ws::text::packets
