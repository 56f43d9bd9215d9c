/*
 * Checks the JSON readers of params.h from both sides: what a good text reads as, and the exact
 * words and position with which a bad one is refused. Good texts go to a reader and the result is
 * compared; refused ones mostly go through expect_refusals, which compares the complete reason.
 * Each record type is tried as an object and as a positional array. The last two tests also use
 * the *_argument entry points, which add a lead-in to the reason. Because reasons carry a column,
 * changing the spelling or spacing of a row's text changes the column it must expect.
 */
#include "binding/ws_api/params.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace binding::ws_api {
namespace {

using engine::components::quote::line::KlineType;

// The result is dereferenced without a check, so pass only texts that parse. The rows write an
// empty counter as Counter() instead.
Counter counter(std::string_view text) { return *engine::components::stock::parse_counter(text); }

// Rows give the expected set already cut to the bits that survive, so a text saying 1025 expects
// bits(1) and does not lean on what from_bits does with higher bits.
SubTypes bits(std::uint16_t b) { return SubTypes::from_bits(b); }

// A refused text and the reader's exact reason.
struct Refusal {
  std::string text;
  std::string reason;
};

// The reader is a template parameter because the readers return different result types; only
// has_value() and error() are used here. The ASSERT returns from this helper alone, so a wrongly
// accepted text skips the remaining rows while the calling test goes on.
template <class Read>
void expect_refusals(Read read, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.reason) << c.text;
  }
}

TEST(ListParams, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    ListParams want;
  };
  // Both "" and "--" read as the empty counter, and a lower-case text reads as its upper-case
  // form. Subtypes keep their low ten bits: 1025 is 1024 + 1 and leaves 1, while 65535 leaves
  // 0x3ff. Unknown keys are skipped with all they hold, and a missing `subtypes` means no bits.
  const std::vector<Case> cases = {
      {R"({"counter_ids": ["ST/US/AAPL", ""]})", {{counter("ST/US/AAPL"), Counter()}, bits(0)}},
      {R"({"subtypes": 3, "counter_ids": ["--"]})", {{Counter()}, bits(3)}},
      {R"({"counter_ids": [], "subtypes": 1025})", {{}, bits(1)}},
      {R"({"counter_ids": ["st/hk/700"], "extra": {"deep": [1, {"x": null}]}})", {{counter("ST/HK/700")}, bits(0)}},
      {R"([["ETF/US/SPY", "OP/US/AAPL250117C100000"], 3])",
       {{counter("ETF/US/SPY"), counter("OP/US/AAPL250117C100000")}, bits(3)}},
      {R"( [[]] )", {{}, bits(0)}},
      {R"({"counter_ids": [], "subtypes": 65535})", {{}, bits(0x3ff)}},
  };
  for (const auto& c : cases) {
    auto r = read_list_params(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ListParams, Refusals) {
  // Columns count from 1. A bad value is reported at its last character: null in `{"counter_ids":
  // null}` fills columns 17 to 20, hence 20. A repeated key is reported at the closing quote of
  // its second appearance, and a missing field at the closing brace. Subtypes above 65535 are
  // refused outright, although unknown bits within that range are merely dropped.
  expect_refusals(read_list_params, {
      {"[]", "invalid length 0, expected struct ListParams with 2 elements at line 1 column 2"},
      {"{}", "missing field `counter_ids` at line 1 column 2"},
      {R"({"counter_ids": "ST/US/AAPL"})", "invalid type: string \"ST/US/AAPL\", expected a sequence at line 1 column 28"},
      {R"({"counter_ids": null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"counter_ids": ["ST/US/AAPL", 5]})", "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"counter_ids": ["AAPL"]})", "no prefix (AAPL) at line 1 column 23"},
      {R"({"counter_ids": [], "subtypes": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 37"},
      {R"({"counter_ids": [], "subtypes": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 34"},
      {R"({"counter_ids": [], "subtypes": 1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 35"},
      {R"({"counter_ids": [], "subtypes": "3"})", "invalid type: string \"3\", expected u16 at line 1 column 35"},
      {R"({"counter_ids": [], "counter_ids": []})", "duplicate field `counter_ids` at line 1 column 33"},
      {R"([[], 3, 4])", "trailing characters at line 1 column 9"},
      {R"({"counter_ids": []} x)", "trailing characters at line 1 column 21"},
      {R"("ST/US/AAPL")", "invalid type: string \"ST/US/AAPL\", expected struct ListParams at line 1 column 12"},
      {R"({"counter_ids": [)", "EOF while parsing a list at line 1 column 17"},
  });
}

TEST(DetailParams, ReadsAndRefuses) {
  // The unknown key holds an array and an object inside an object, so the text reads only if the
  // skipped value's end is found correctly.
  auto ok = read_detail_params(R"({"counter_id": "ST/HK/700", "subtypes": 2, "x": {"y": [[], {}]}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (DetailParams{counter("ST/HK/700"), bits(2)}));
  auto array = read_detail_params(R"(["WT/HK/12345"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (DetailParams{counter("WT/HK/12345"), bits(0)}));

  // The 2 in the length message counts the declared fields, not the required ones, since the
  // one-element array above is accepted. An object standing where a text belongs is reported at
  // the column before its brace, here 1.
  expect_refusals(read_detail_params, {
      {R"({"subtypes": 2})", "missing field `counter_id` at line 1 column 15"},
      {"[]", "invalid length 0, expected struct DetailParams with 2 elements at line 1 column 2"},
      {R"({"counter_id": "ST/HK"})", "no market (ST/HK) at line 1 column 22"},
      {R"({"counter_id": null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"([{"counter_id": "ST/HK/700"}])", "invalid type: map, expected a string at line 1 column 1"},
  });
}

TEST(KlineParams, ReadsEveryField) {
  // 4294967295 is the largest u32, so `line_num` must keep its full range. The timestamp is quoted
  // here to take the lenient path, and the line type is given by name.
  auto r = read_kline_params(
      R"({"counter_id": "ST/US/AAPL", "line_type": "per_day", "line_num": 4294967295, "timestamp": "1700000000",)"
      R"( "direction": 1, "adjust_type": 1, "kline_session": 102, "registered": true})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->counter_id, counter("ST/US/AAPL"));
  EXPECT_EQ(r->line_type, KlineType::per_day);
  EXPECT_EQ(r->line_num, 4294967295u);
  EXPECT_EQ(r->timestamp, 1700000000);
  EXPECT_EQ(r->direction, 1);
  EXPECT_EQ(r->adjust_type, 1);
  EXPECT_EQ(r->kline_session, 102);
  EXPECT_TRUE(r->registered);

  // The array form: every field but `registered` is required.
  auto array = read_kline_params(R"(["ST/HK/700", 5, 10, 0, 0, 0, 100])");
  // The line type is given as the number 5 this time, so both spellings are covered. Only the
  // eighth element is left out, and it reads as false.
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->line_type, KlineType::per5_minute);
  EXPECT_EQ(array->kline_session, 100);
  EXPECT_FALSE(array->registered);
}

// `timestamp` is the lenient 64-bit integer: numbers, numeric texts, "" and "--".
TEST(KlineParams, LenientTimestamp) {
  struct Case {
    // The raw JSON token, spliced into the record as it stands. A row meant as a text must
    // therefore bring its own quotes.
    std::string value;
    std::int64_t want;
  };
  // Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. The two oversized numbers
  // part ways: 1e30 is held at the largest value, while 18446744073709551615, which is 2^64 - 1,
  // keeps its 64 bits and so reads as -1.
  const std::vector<Case> cases = {
      {"1700000000", 1700000000},
      {R"("1700000000")", 1700000000},
      {R"("-5")", -5},
      {R"("+7")", 7},
      {R"("")", 0},
      {R"("--")", 0},
      {"12.9", 12},
      {"-12.9", -12},
      {"1e30", INT64_MAX},
      {"18446744073709551615", -1},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"counter_id": "ST/US/AAPL", "line_type": 1, "line_num": 1, "timestamp": )" + c.value +
                             R"(, "direction": 0, "adjust_type": 0, "kline_session": 0})";
    auto r = read_kline_params(text);
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error();
    EXPECT_EQ(r->timestamp, c.want) << c.value;
    EXPECT_FALSE(r->registered) << c.value;
  }
}

TEST(KlineParams, Refusals) {
  // Each row replaces one field of a valid record.
  const auto with = [](std::string_view key, std::string_view value) {
    // Fields come in a fixed order with good values around the replaced one. Zero serves for each
    // field but `line_type`, which needs a known name. Because reading stops at the first refusal,
    // a row for `adjust_type` also shows that the zeros before it were accepted.
    std::string text = R"({"counter_id": "ST/US/AAPL")";
    for (std::string_view k : {"line_type", "line_num", "timestamp", "direction", "adjust_type", "kline_session"}) {
      text += ", \"" + std::string(k) + "\": ";
      text += k == key ? std::string(value) : (k == "line_type" ? "\"per_minute\"" : "0");
    }
    return text + "}";
  };
  // Positions: the value of the replaced field ends at its own column; these rows give it as the
  // reason's prefix and check the suffix form separately below.
  struct Case {
    std::string key;
    std::string value;
    std::string reason;
  };
  // The small integers pass two checks with different wording. 4294967296 does not fit an i32, so
  // the reason says "integer" and names the type; 2 and -1 do fit, and are then refused against
  // the allowed values. A timestamp may be a text, but the digits in it must still parse and fit
  // 64 bits.
  const std::vector<Case> cases = {
      {"line_type", R"("per_1_minute")", "unknown engine::components::quote::line::KlineType: per_1_minute"},
      {"line_type", "4", "unknown engine::components::quote::line::KlineType: 4"},
      {"line_type", "null", "invalid type: null, expected number or string"},
      {"line_num", "-1", "invalid value: integer `-1`, expected u32"},
      {"line_num", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"line_num", R"("1")", "invalid type: string \"1\", expected u32"},
      {"timestamp", "null", "invalid type: null, expected a number or a string"},
      {"timestamp", "true", "invalid type: boolean `true`, expected a number or a string"},
      {"timestamp", R"("12a")", "cannot convert string 12a to i64 with error invalid digit found in string"},
      {"timestamp", R"("99999999999999999999")",
       "cannot convert string 99999999999999999999 to i64 with error number too large to fit in target type"},
      {"direction", "2", "invalid value: 2, expected 0 or 1"},
      {"direction", "-1", "invalid value: -1, expected 0 or 1"},
      {"direction", "4294967296", "invalid value: integer `4294967296`, expected i32"},
      {"direction", R"("0")", "invalid type: string \"0\", expected i32"},
      {"adjust_type", "3", "invalid value: 3, expected 0 or 1"},
      {"kline_session", "1", "invalid value: 1, expected one of: 0, 100, 101, 102"},
      {"kline_session", "103", "invalid value: 103, expected one of: 0, 100, 101, 102"},
  };
  for (const auto& c : cases) {
    const std::string text = with(c.key, c.value);
    auto r = read_kline_params(text);
    ASSERT_FALSE(r.has_value()) << text;
    // Matching up to "column " pins the whole reason without its number. A longer reason with the
    // same beginning, such as one ending in 42 instead of 4, would not pass.
    EXPECT_TRUE(r.error().starts_with(c.reason + " at line 1 column ")) << text << "\n  got: " << r.error();
  }

  // These rows pin the columns the loop above leaves open. The direction 3 is reported at column
  // 90, where the 3 stands, so values are checked as they are read and not after the whole record.
  // Seven array elements are enough, yet the length message speaks of 8, the declared count.
  expect_refusals(read_kline_params, {
      {R"({"counter_id": "ST/US/AAPL", "line_type": 1, "line_num": 1, "direction": 0, "adjust_type": 0, "kline_session": 0})",
       "missing field `timestamp` at line 1 column 113"},
      {R"({"counter_id": "ST/US/AAPL", "line_type": 1, "line_num": 1, "timestamp": 0, "direction": 3,)"
       R"( "adjust_type": 0, "kline_session": 0})",
       "invalid value: 3, expected 0 or 1 at line 1 column 90"},
      {R"(["ST/US/AAPL", 1, 1, 0, 0, 0])", "invalid length 6, expected struct KlineParams with 8 elements at line 1 column 29"},
      {R"(["ST/US/AAPL", 1, 1, 0, 0, 0, 0, false, 1])", "trailing characters at line 1 column 41"},
      {R"(["ST/US/AAPL", 1, 1, 0, 0, 0, 0, 1])", "invalid type: integer `1`, expected a boolean at line 1 column 34"},
  });
}

TEST(TradeParams, DefaultsAndLenientSequence) {
  // With only the two required fields given, the session and the trade type both default to 3, not
  // to zero.
  auto r = read_trade_params(R"({"counter_id": "ST/HK/700", "count": 20})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->counter_id, counter("ST/HK/700"));
  EXPECT_EQ(r->count, 20);
  EXPECT_EQ(r->last_trade_session, 3);
  EXPECT_EQ(r->last_sequence_id, 0);
  EXPECT_EQ(r->trade_type, 3);
  EXPECT_EQ(r->subtypes, bits(0));

  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the quoted number must be read as
  // an integer all the way. The explicit session 0 must stay 0 and not turn into the default 3.
  auto full = read_trade_params(R"(["ST/HK/700", -5, 0, "9007199254740993", -2147483648, 8])");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->count, -5);
  EXPECT_EQ(full->last_trade_session, 0);
  EXPECT_EQ(full->last_sequence_id, 9007199254740993);
  EXPECT_EQ(full->trade_type, INT32_MIN);
  EXPECT_EQ(full->subtypes, bits(8));

  // Only `last_sequence_id` takes a quoted number; `count` refuses one. A null is not the same as
  // a missing key: the default applies when the key is absent, while null is an invalid type.
  expect_refusals(read_trade_params, {
      {R"({"counter_id": "ST/HK/700", "count": "20"})", "invalid type: string \"20\", expected i32 at line 1 column 41"},
      {R"({"counter_id": "ST/HK/700"})", "missing field `count` at line 1 column 27"},
      {R"({"counter_id": "ST/HK/700", "count": 1, "last_sequence_id": null})",
       "invalid type: null, expected a number or a string at line 1 column 64"},
      {R"({"counter_id": "ST/HK/700", "count": 1, "trade_type": 2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 64"},
      {R"(["ST/HK/700"])", "invalid length 1, expected struct TradeParams with 6 elements at line 1 column 13"},
  });
}

TEST(OrderBookParams, ReadsAndRefuses) {
  struct Case {
    std::string text;
    Counter counter_id;
    std::uint16_t subtypes;
    std::int32_t data_level;
  };
  // Only the counter is required. `data_level` has no range check beyond i32, so -7 comes through
  // unchanged, and 1025 is again cut to 1.
  const std::vector<Case> cases = {
      {R"({"counter_id": "ETF/US/SPY"})", counter("ETF/US/SPY"), 0, 0},
      {R"(["ETF/US/SPY", 3])", counter("ETF/US/SPY"), 3, 0},
      {R"({"counter_id": "ETF/US/SPY", "subtypes": 1025, "data_level": -7})", counter("ETF/US/SPY"), 1, -7},
      {R"({"counter_id": ""})", Counter(), 0, 0},
      {R"(["--", 0, 2])", Counter(), 0, 2},
      {R"({"counter_id": "ETF/US/SPY", "x": [1, [2]], "y": {"z": {}}})", counter("ETF/US/SPY"), 0, 0},
  };
  for (const auto& c : cases) {
    auto r = read_order_book_params(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->counter_id, c.counter_id) << c.text;
    EXPECT_EQ(r->subtypes, bits(c.subtypes)) << c.text;
    EXPECT_EQ(r->data_level, c.data_level) << c.text;
  }

  // An integer field takes no fraction at all, so 1.5 is refused here where the lenient timestamp
  // would have cut it.
  expect_refusals(read_order_book_params, {
      {R"({"subtypes": 1})", "missing field `counter_id` at line 1 column 15"},
      {R"({"counter_id": "ETF/US/SPY", "counter_id": "ETF/US/SPY"})", "duplicate field `counter_id` at line 1 column 41"},
      {"[]", "invalid length 0, expected struct OrderBookParams with 3 elements at line 1 column 2"},
      {R"(["ETF/US/SPY", 0, 0, 0])", "trailing characters at line 1 column 22"},
      {R"({"counter_id": "ETF/US/SPY", "subtypes": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 43"},
      {R"({"counter_id": "ETF/US/SPY", "subtypes": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 46"},
      {R"({"counter_id": "ETF/US/SPY", "data_level": 1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 46"},
      {R"({"counter_id": null})", "invalid type: null, expected a string at line 1 column 19"},
      {"true", "invalid type: boolean `true`, expected struct OrderBookParams at line 1 column 4"},
  });
}

TEST(SubscriptionParams, BothKeysEitherFormAndOrder) {
  // `counter` and `counter_id` are two names for one field, and one list may mix them with the
  // array form. 1028 is 1024 + 4, so 4 remains. The entries keep the order of the text.
  auto r = read_subscriptions(R"([{"counter": "ST/US/ABC", "subtypes": 2}, {"counter_id": "ST/HK/700", "subtypes": 1028},)"
                              R"( ["ETF/US/SPY", 8]])");
  ASSERT_TRUE(r.has_value()) << r.error();
  const std::vector<SubscriptionEntry> want = {
      {counter("ST/US/ABC"), bits(2)}, {counter("ST/HK/700"), bits(4)}, {counter("ETF/US/SPY"), bits(8)}};
  EXPECT_EQ(*r, want);
  auto empty = read_subscriptions(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Giving both names counts as a duplicate, found at the second key's closing quote, column 38.
  // Reasons say `counter` whichever name was used. Unlike in the list and detail records,
  // `subtypes` must be present here.
  expect_refusals(read_subscriptions, {
      {R"({"counter": "ST/US/ABC", "subtypes": 2})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"counter": "ST/US/ABC"}])", "missing field `subtypes` at line 1 column 25"},
      {R"([{"subtypes": 2}])", "missing field `counter` at line 1 column 16"},
      {R"([{"counter": "ST/US/ABC", "counter_id": "ST/US/ABC", "subtypes": 2}])",
       "duplicate field `counter` at line 1 column 38"},
      {R"([["ST/US/ABC"]])", "invalid length 1, expected struct Subscription with 2 elements at line 1 column 14"},
      {R"([5])", "invalid type: integer `5`, expected struct Subscription at line 1 column 2"},
      {R"([{"counter": "ABC", "subtypes": 2}])", "no prefix (ABC) at line 1 column 18"},
  });
}

TEST(TopicTextParams, ArrayOfTextsOnly) {
  // The topics are kept as plain texts and not parsed as counters, so a topic without any prefix
  // is accepted.
  auto r = read_topic_texts(R"(["quote/detail/ST/US/ABC", "news_v2"])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"quote/detail/ST/US/ABC", "news_v2"}));
  expect_refusals(read_topic_texts, {
      {R"({"topics": []})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"(["news_v2", 5])", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
}

// The thrown messages: the export's lead-in, the received text unchanged, then the reason; the
// subscription exports give the reason alone.
TEST(ParamsMessages, LeadInTextAndReason) {
  // Lacks the required field of each record type and is no array either, so one text makes the
  // first seven entry points refuse. It is seven characters long, which gives column 7 for the
  // missing fields.
  const std::string bad = "{\"x\":1}";
  EXPECT_EQ(quote_list_argument(bad).error(),
            "invalid quote list params: {\"x\":1}: missing field `counter_ids` at line 1 column 7");
  EXPECT_EQ(option_list_argument(bad).error(),
            "invalid option list params: {\"x\":1}: missing field `counter_ids` at line 1 column 7");
  EXPECT_EQ(quote_detail_argument(bad).error(),
            "invalid quote detail params: {\"x\":1}: missing field `counter_id` at line 1 column 7");
  EXPECT_EQ(quote_kline_argument(bad).error(),
            "invalid quote kline params: {\"x\":1}: missing field `counter_id` at line 1 column 7");
  EXPECT_EQ(quote_trade_argument(bad).error(),
            "invalid quote trade params: {\"x\":1}: missing field `counter_id` at line 1 column 7");
  EXPECT_EQ(order_book_argument(bad).error(),
            "invalid order book params: {\"x\":1}: missing field `counter_id` at line 1 column 7");
  EXPECT_EQ(subscriptions_argument(bad).error(), "invalid topics: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(topic_texts_argument("[1]").error(), "invalid topics: invalid type: integer `1`, expected a string at line 1 column 2");

  // A good text passes through the same entry points.
  EXPECT_TRUE(quote_list_argument(R"({"counter_ids": []})").has_value());
  EXPECT_TRUE(subscriptions_argument("[]").has_value());
}

// Outside texts that try the reader's limits: every one is a refusal with a reason, never a crash.
TEST(ParamsMessages, HostileTexts) {
  // The first bracket stands at column 32, so column 159 is the 128th. The enclosing object takes
  // one level itself, which leaves room for 127 brackets within a limit of 128 levels.
  const std::string deep = R"({"counter_id": "ST/US/A", "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_detail_params(deep).error(), "recursion limit exceeded at line 1 column 159");
  // Exactly at the limit: one object and 127 arrays. Together with the text above it pins the
  // boundary from both sides.
  const std::string nested_ok = R"({"counter_id": "ST/US/A", "x": )" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(read_detail_params(nested_ok).has_value());

  // The counter is well formed but too long. Only the start of the reason is compared, which also
  // shows that the whole received text is repeated ahead of it.
  const std::string long_id = R"({"counter_id": "ST/US/)" + std::string(40, 'A') + "\"}";
  auto long_r = quote_detail_argument(long_id);
  ASSERT_FALSE(long_r.has_value());
  EXPECT_TRUE(long_r.error().starts_with("invalid quote detail params: " + long_id + ": counter_id (ST/US/")) << long_r.error();

  const std::string control = "{\"counter_id\": \"ST/US/A\x01\"}";
  EXPECT_EQ(read_detail_params(control).error(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24");

  // Each repeated piece is 13 characters, so the 7 stands at 17 + 100000 * 13 + 1 = 1300018. The
  // column must count through a text of over a million characters.
  std::string big = R"({"counter_ids": [)";
  for (int i = 0; i < 100000; ++i) big += R"("ST/US/AAPL",)";
  big += R"(7]})";
  auto big_r = quote_list_argument(big);
  ASSERT_FALSE(big_r.has_value());
  // On failure, dropping as many characters as the input has leaves just the tail of the message
  // to print, not the whole text.
  EXPECT_TRUE(big_r.error().ends_with(": invalid type: integer `7`, expected a string at line 1 column 1300018")) << big_r.error().substr(big.size());
}

}  // namespace
}  // namespace binding::ws_api
