/*
 * Checks how the quote configuration records are read from JSON text and written back. Most cases
 * go through expect_reads as pairs of a fragment and the start of its error; the other tests keep
 * the record that was read and look at its defaults, its handling of repeated keys and the text it
 * writes. The last two tests take a whole configuration through read_quote_app_config and
 * write_quote_app_config. The tests share only constant texts, so they can run in any order.
 */
#include "engine/components/quote/config/quote_app/records_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/quote/config/quote_app/quote_app.h"

namespace engine::components::quote::config::quote_app {
namespace {

using util::json::read_text;
using util::json::to_json;

// A fragment and what reading it must give: "" reads, anything else is the start of the error.
struct Case {
  std::string text;
  std::string error;
};

// T appears in no parameter, so it can't be deduced and the caller has to name the record type.
template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read_text<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
    } else {
      // This must be an ASSERT because the next line calls error(), which is undefined on a result
      // that holds a value. It returns from this helper only: the remaining cases of the table are
      // skipped, but the calling test goes on.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the start is compared, so a case can leave out the position at the end of a message
      // or stop even earlier, as the `1e2` case below does.
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
    }
  }
}

// A complete record with the fields in the order the writer uses. Its mini_count of 65535 is the
// largest u16, so reading it proves the upper bound is included, while 65536 is refused in the
// table below.
constexpr const char* kTime = R"({"count":0,"end":"","ignore_end":false,"ignore_start":false,"mini_count":65535,"start":""})";

TEST(TradedayRecords, TradedayTimeFields) {
  // All six fields are required, and when several are missing the first in field order is named,
  // so `{}` reports `count`. A count must be written as an integer: 1.0 and 1e2 are refused
  // although their values are whole. Names are case-sensitive, which makes `Count` just another
  // unknown key that is skipped. The array form takes the fields by position and needs exactly six
  // of them.
  expect_reads<TradedayTime>({
      {kTime, ""},
      {R"({"count":65536,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid value: integer `65536`, expected u16"},
      {R"({"count":-1,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid value: integer `-1`, expected u16"},
      {R"({"count":1.0,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"count":"1","end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid type: string \"1\", expected u16"},
      {R"({"count":null,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid type: null, expected u16"},
      {R"({"count":1e2,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "invalid type: floating point"},
      {R"({"count":0,"end":"","ignore_end":"false","ignore_start":false,"mini_count":0,"start":""})", "invalid type: string \"false\", expected a boolean"},
      {R"({"count":0,"end":"","ignore_end":1,"ignore_start":false,"mini_count":0,"start":""})", "invalid type: integer `1`, expected a boolean"},
      {R"({"count":0,"end":"","ignore_end":false,"ignore_start":false,"start":""})", "missing field `mini_count`"},
      {R"({})", "missing field `count`"},
      {R"({"Count":0,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":""})", "missing field `count`"},
      {R"({"count":0,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":"","x":{"a":[1]}})", ""},
      {R"({"count":0,"end":"","ignore_end":false,"ignore_start":false,"mini_count":0,"start":"","start":""})", "duplicate field `start`"},
      {R"([0,"",false,false,0,""])", ""},
      {R"([0,"",false,false,0])", "invalid length 5, expected struct TradedayTime with 6 elements"},
      {R"([0,"",false,false,0,"",1])", "trailing characters"},
      {R"([0,false,false,"",0,""])", "invalid type: boolean `false`, expected a string"},
      {"null", "invalid type: null, expected struct TradedayTime"},
  });
}

TEST(TradedayRecords, MapsAndConfig) {
  const std::string axis = "{}";
  // Builds a TradedayConfig text that is valid by default, so that a case changes one part and any
  // error must come from that part. Passing false for `market` leaves out the last required key
  // and closes the object early.
  auto config = [&](std::string all_day, std::string days = "[]", bool market = true) {
    return "{\"all_day\":" + all_day + ",\"axis\":" + axis + ",\"half_day\":{},\"half_trade_days\":" + days +
           ",\"halfday_axis\":" + axis + (market ? ",\"market\":\"HK\"}" : "}");
  };
  // The expected type named in an error tells how deep the reader got: null in place of a list
  // asks for a sequence, while null inside the list asks for struct TradedayTime.
  expect_reads<TradedayConfig>({
      {config("{}"), ""},
      {config(R"({"a":[]})"), ""},
      {config(R"({"a":null})"), "invalid type: null, expected a sequence"},
      {config(R"({"a":[null]})"), "invalid type: null, expected struct TradedayTime"},
      {config("{}", R"(["2024-12-24",3])"), "invalid type: integer `3`, expected a string"},
      {config("{}", "[]", false), "missing field `market`"},
      {"{}", "missing field `all_day`"},
  });

  // A repeated map key is accepted and the later value replaces the earlier one, unlike a repeated
  // record field, which is an error. The first `a` holds one entry and the second none, so an
  // empty list shows that the two were neither merged nor kept from the first. The std::string
  // wrapper is needed because two C strings can't be joined with +.
  auto twice = read_text<TradedayConfig>(config(std::string(R"({"a":[)") + kTime + R"(],"a":[]})"));
  ASSERT_TRUE(twice.has_value());
  EXPECT_TRUE(twice->all_day.at("a").empty());

  // The same rule holds when the map values are whole records. Only the second `k` has a half
  // trade day, so finding `d` proves that the later record won.
  auto outer = read_text<std::unordered_map<std::string, TradedayConfig>>("{\"k\":" + config("{}") + ",\"k\":" +
                                                                          config("{}", R"(["d"])") + "}");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->at("k").half_trade_days, std::vector<std::string>{"d"});
}

TEST(TradedayRecords, TradedayTimeWritesFieldsInOrder) {
  // The keys come in exactly the reverse of the written order, so the text expected below can't
  // result from echoing the input order.
  auto t = read_text<TradedayTime>(R"({"start":"09:30","mini_count":65535,"ignore_start":true,"ignore_end":false,"end":"","count":0})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(to_json(*t), R"({"count":0,"end":"","ignore_end":false,"ignore_start":true,"mini_count":65535,"start":"09:30"})");
}

TEST(AxisRecords, Reading) {
  // An absent field is fine here, but null is accepted only for the optional ones: `pre_trading`
  // may be null and `trading` may not. Each Axis inside a list is stricter and needs both of its
  // parts, so `[[0]]` fails. The long array has nine elements for eight fields, hence the trailing
  // characters.
  expect_reads<AxisConfig>({
      {"{}", ""},
      {R"({"trading":null})", "invalid type: null, expected a sequence"},
      {R"({"pre_trading":null,"overnight_point_count":null})", ""},
      {R"({"trading_point_count":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"trading_point_count":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"trading_point_count":"3"})", "invalid type: string \"3\", expected u16"},
      {R"({"trading":[],"trading":[]})", "duplicate field `trading`"},
      {R"({"trading":[{"index":0}]})", "missing field `value`"},
      {R"({"trading":[[0]]})", "invalid length 1, expected struct Axis with 2 elements"},
      {R"({"trading":[[0,"a"]]})", ""},
      {R"({"unknown":{"x":null}})", ""},
      {R"([null,null,null,null,null,null,[],0,1])", "trailing characters"},
      {"3", "invalid type: integer `3`, expected struct AxisConfig"},
  });

  auto empty = read_text<AxisConfig>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, AxisConfig{});
  // Unset optional fields are left out of the text, while `trading` and `trading_point_count` are
  // written even at their defaults.
  EXPECT_EQ(to_json(*empty), R"({"trading":[],"trading_point_count":0})");

  auto one = read_text<AxisConfig>(R"({"trading":[{"value":"09:30","index":0}],"trading_point_count":331,"pre_trading":null})");
  ASSERT_TRUE(one.has_value());
  // An explicit null reads as unset, so the key also disappears from the text written next.
  EXPECT_FALSE(one->pre_trading.has_value());
  EXPECT_EQ(to_json(*one), R"({"trading":[{"index":0,"value":"09:30"}],"trading_point_count":331})");

  // A short array leaves the later fields at their defaults.
  auto shortened = read_text<AxisConfig>(R"([[{"index":1,"value":"a"}],7])");
  ASSERT_TRUE(shortened.has_value());
  // Elements fill the fields in order: the list goes to `overnight` and 7 to
  // `overnight_point_count`. The array stops there, before it reaches `trading`.
  EXPECT_EQ(shortened->overnight_point_count, std::optional<std::uint16_t>(7));
  EXPECT_TRUE(shortened->trading.empty());
  EXPECT_EQ(to_json(*shortened), R"({"overnight":[{"index":1,"value":"a"}],"overnight_point_count":7,"trading":[],"trading_point_count":0})");
}

TEST(QuoteCodeKeys, OnlyTradeStatesInJsonIntegerForm) {
  // The error message lists the accepted codes in ascending order. The text is compared in full
  // below, so adding or removing a trade state means changing this list too.
  const std::string all =
      "-1, 0, 101, 102, 105, 106, 107, 108, 110, 111, 112, 120, 121, 122, 201, 202, 203, 204, 205, 206, 207, 209, "
      "210, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011";
  // Covers both ends of the list, -1 and 1011, and two codes between them. std::pair turns each
  // literal into a const char*, which gives the elements the single type that a braced list in a
  // range-for needs.
  for (auto [key, status] : {std::pair{"-1", TradeStatus::unknown}, std::pair{"0", TradeStatus::no_register_quote},
                             std::pair{"1011", TradeStatus::wait_listing}, std::pair{"205", TradeStatus::us_stop}}) {
    auto r = read_quote_code_key(key);
    ASSERT_TRUE(r.has_value()) << key;
    EXPECT_EQ(*r, status);
  }
  // These are well-formed integers that fall in a gap of the list or just past its end, so the
  // refusal is about the value and not the form.
  for (const char* key : {"103", "208", "1012"}) {
    auto r = read_quote_code_key(key);
    ASSERT_FALSE(r.has_value()) << key;
    // The key reader's message carries no text position, so it can be compared whole.
    EXPECT_EQ(r.error().message, std::string("invalid value: ") + key + ", expected one of: " + all);
  }
  // A key must be spelled exactly as JSON writes an integer. That rules out spaces, a plus sign, a
  // fraction, an exponent and a leading zero, so `0101` is not taken for 101. The two long numbers
  // lie one step outside the signed 32-bit range, at 2147483647 + 1 and -2147483648 - 1.
  for (const char* key : {" 101", "101 ", "+101", "101.0", "1e2", "abc", "2147483648", "-2147483649", "", "-", "0101", "1-"}) {
    EXPECT_FALSE(read_quote_code_key(key).has_value()) << key;
  }

  // One bad key makes the whole configuration fail instead of being skipped. The record under 103
  // and the other sections are valid, so the key alone causes the error.
  auto map = read_text<QuoteAppConfig>(R"({"exchange_detail":{},"extra_config":{"interest_rate":0},"guide":{},"quote_code":{"103":{"sub_code":{},"title_map":{}}},"quote_tag":{},"region":{},"tradeday_config":{}})");
  ASSERT_FALSE(map.has_value());
  EXPECT_TRUE(map.error().starts_with("invalid value: 103, expected one of: -1, 0, 101,")) << map.error();
}

TEST(CodeAndRegionRecords, Reading) {
  // Language keys must match `en`, `zh-CN` or `zh-HK` exactly, including case. An unknown language
  // is an error at any depth, whereas an unknown field such as `extra` is skipped along with its
  // value.
  expect_reads<QuoteCode>({
      {R"({"sub_code":{},"title_map":{}})", ""},
      {R"({"title_map":{}})", "missing field `sub_code`"},
      {R"({})", "missing field `sub_code`"},
      {R"({"sub_code":null,"title_map":{}})", "invalid type: null, expected a map"},
      {R"({"sub_code":{"a":{"title_map":{"zh":"x"}}},"title_map":{}})", "unknown variant `zh`, expected one of `en`, `zh-CN`, `zh-HK`"},
      {R"({"sub_code":{},"title_map":{"EN":"x"}})", "unknown variant `EN`"},
      {R"({"sub_code":{},"title_map":{"zh-hk":"x"}})", "unknown variant `zh-hk`"},
      {R"({"sub_code":{},"title_map":{"en":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"sub_code":{},"title_map":{"zh-CN":"x"},"extra":[{}]})", ""},
      {R"([{},{}])", ""},
      {R"([{}])", "invalid length 1, expected struct QuoteCode with 2 elements"},
      {R"([{},{},{}])", "trailing characters"},
  });
  // A map may be empty but its key may not be missing: `"exchange":{}` reads, while a timezone
  // without `title_map` does not. An exchange needs both `abbr_map` and `title_map`.
  expect_reads<Region>({
      {R"({"exchange":{"SEHK":{"abbr_map":{},"title_map":{"en":"HKEX"}}},"timezone":{"title_map":{}}})", ""},
      {R"({"timezone":{"title_map":{}}})", "missing field `exchange`"},
      {R"({"exchange":{"x":{"title_map":{}}},"timezone":{"title_map":{}}})", "missing field `abbr_map`"},
      {R"({"exchange":{},"timezone":{}})", "missing field `title_map`"},
  });

  // Language maps follow the rule for repeated map keys too, so the later text `b` replaces `a`.
  auto twice = read_text<LangMap>(R"({"title_map":{"en":"a","en":"b"}})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->title_map.at(Language::En), "b");

  LangMap all{{{Language::En, "a"}, {Language::ZhCN, "b"}, {Language::ZhHK, "c"}}};
  const std::string written = to_json(all);
  // Only the opening is compared as text, and the full content is checked by reading it back, so
  // the test doesn't depend on the order in which the three languages are written.
  EXPECT_TRUE(written.starts_with(R"({"title_map":{")")) << written;
  EXPECT_EQ(read_text<LangMap>(written), all);
  EXPECT_EQ(to_json(LangMap{}), R"({"title_map":{}})");
}

TEST(TagRecords, Reading) {
  // The four language maps that end a QuoteTag, kept apart so that the cases using them vary only
  // the link and the icon.
  const std::string maps = R"("tag_name":{},"tag_abbr":{},"tag_desc":{},"tag_recommend":{})";
  // `tag_icon` may be an empty object but neither null nor absent. In the fourth case three fields
  // are missing, and `tag_icon` is reported because it comes first in field order.
  expect_reads<QuoteTag>({
      {R"({"tag_link":"","tag_icon":{},)" + maps + "}", ""},
      {R"({"tag_link":"","tag_icon":null,)" + maps + "}", "invalid type: null, expected struct TagIcon"},
      {R"({"tag_link":"","tag_icon":{},"tag_name":{},"tag_abbr":{},"tag_desc":{}})", "missing field `tag_recommend`"},
      {R"({"tag_link":"","tag_name":{},"tag_abbr":{}})", "missing field `tag_icon`"},
      {R"({"tag_link":"","tag_icon":{},"tag_name":{"zh":""},"tag_abbr":{},"tag_desc":{},"tag_recommend":{}})", "unknown variant `zh`"},
      {R"({"tag_link":null,"tag_icon":{},)" + maps + "}", "invalid type: null, expected a string"},
      {R"(["",{},{},{},{}])", "invalid length 5, expected struct QuoteTag with 6 elements"},
      {R"(["",{},{},{},{},{}])", ""},
      {R"(["",{},{},{},{},{},{}])", "trailing characters"},
      {"\"x\"", "invalid type: string \"x\", expected struct QuoteTag"},
  });
  // Unknown keys are skipped even when they hold nested arrays and objects, but the array form
  // still needs all three fields.
  expect_reads<Guide>({
      {R"({"guide_url":"u","title_map":{},"type":"t","other":[1,{"a":null}]})", ""},
      {R"({})", "missing field `guide_url`"},
      {R"(["u",{}])", "invalid length 2, expected struct Guide with 3 elements"},
  });

  auto icon = read_text<TagIcon>(R"({"large":"L"})");
  ASSERT_TRUE(icon.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*icon, (TagIcon{"", "L"}));
  // Both icon fields have defaults, so an array of zero, one or two elements reads, with `default`
  // filled before `large`. A third element is refused.
  EXPECT_EQ(read_text<TagIcon>(R"(["D"])"), (TagIcon{"D", ""}));
  EXPECT_EQ(read_text<TagIcon>("[]"), TagIcon{});
  EXPECT_FALSE(read_text<TagIcon>(R"(["a","b","c"])").has_value());

  // The keys are reversed here, inside the icon as well, to show that the writer sets its own
  // order. No map has more than one entry, so the written text can be compared exactly. The
  // non-ASCII character is expected back as it is, not as an escape.
  auto tag = read_text<QuoteTag>(R"({"tag_recommend":{"en":"r"},"tag_desc":{},"tag_abbr":{},"tag_name":{"zh-CN":"名"},"tag_icon":{"large":"l","default":"d"},"tag_link":"x"})");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(to_json(*tag),
            R"({"tag_link":"x","tag_icon":{"default":"d","large":"l"},"tag_name":{"zh-CN":"名"},"tag_abbr":{},"tag_desc":{},"tag_recommend":{"en":"r"}})");
  EXPECT_EQ(read_text<QuoteTag>(to_json(*tag)), tag);

  auto guide = read_text<Guide>(R"({"guide_url":"u","title_map":{},"type":"t","other":1})");
  ASSERT_TRUE(guide.has_value());
  // The unknown key `other` was dropped on reading, so it can't come back in the written text.
  EXPECT_EQ(to_json(*guide), R"({"guide_url":"u","title_map":{},"type":"t"})");
}

TEST(ExtraConfig, InterestRate) {
  // The rate is accepted as a JSON number or a string but written as a string in either case, so 3
  // comes back as "3". The text `--` counts as zero. The largest unsigned 64-bit integer must keep
  // all its digits, which a double could not do. A number too large for a decimal, such as 1e40,
  // is an error and isn't clamped.
  struct RateCase {
    std::string json;
    std::string value;    // the decimal read, or ""
    std::string error;    // the start of the error, or ""
    std::string written;  // the written object
  } cases[] = {
      {R"("")", "0", "", R"({"interest_rate":"0"})"},
      {R"("--")", "0", "", R"({"interest_rate":"0"})"},
      {R"("0.035")", "0.035", "", R"({"interest_rate":"0.035"})"},
      {R"("3.5e-2")", "0.035", "", R"({"interest_rate":"0.035"})"},
      {"3", "3", "", R"({"interest_rate":"3"})"},
      {"-2", "-2", "", R"({"interest_rate":"-2"})"},
      {"18446744073709551615", "18446744073709551615", "", R"({"interest_rate":"18446744073709551615"})"},
      {"0.035", "0.035", "", R"({"interest_rate":"0.035"})"},
      {"1e40", "", "cannot convert float 10000000000000000000000000000000000000000 to decimal", ""},
      {R"("abc")", "", "cannot convert string abc to decimal with error ", ""},
      {"true", "", "invalid type: boolean `true`, expected a number or a string", ""},
      {"null", "", "invalid type: null, expected a number or a string", ""},
      {"[]", "", "invalid type: sequence, expected a number or a string", ""},
      {"{}", "", "invalid type: map, expected a number or a string", ""},
  };
  for (const auto& c : cases) {
    auto r = read_text<ExtraConfig>(R"({"interest_rate":)" + c.json + "}");
    if (c.error.empty()) {
      // Unlike a failure inside expect_reads, a failed ASSERT here ends the whole test, so the
      // later cases and the table below don't run.
      ASSERT_TRUE(r.has_value()) << c.json << " -> " << r.error();
      EXPECT_EQ(r->interest_rate, Decimal::from_literal(c.value)) << c.json;
      EXPECT_EQ(to_json(*r), c.written) << c.json;
      // Reads the string form back, so inputs given as bare numbers are also tested as strings.
      EXPECT_EQ(read_text<ExtraConfig>(to_json(*r)), r) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.json << " -> " << r.error();
    }
  }
  // The rate has no default: an empty object and an empty array are both refused. Repeating it is
  // an error even though each value alone would read.
  expect_reads<ExtraConfig>({
      {"{}", "missing field `interest_rate`"},
      {R"({"interest_rate":1,"interest_rate":2})", "duplicate field `interest_rate`"},
      {"[]", "invalid length 0, expected struct ExtraConfig with 1 element"},
  });
}

// Every record kind, the three languages, escapes, non-ASCII texts and empty maps.
constexpr const char* kFixture = R"({
  "exchange_detail": {"SEHK": "Hong Kong \"Main\" Board", "": "", "上交所": "line\nbreak\u0001"},
  "extra_config": {"interest_rate": "0.0425"},
  "guide": {
    "g1": {"guide_url": "https://example.test/a?b=c&d=e", "title_map": {"en": "Guide", "zh-CN": "指南", "zh-HK": "指南"}, "type": "web"},
    "": {"guide_url": "", "title_map": {}, "type": ""}
  },
  "quote_code": {
    "-1": {"sub_code": {}, "title_map": {}},
    "105": {"sub_code": {"1": {"title_map": {"en": "Trading", "zh-HK": "交易中"}}, "": {"title_map": {}}},
            "title_map": {"en": "Trading", "zh-CN": "交易中", "zh-HK": "交易中"}},
    "1011": {"sub_code": {}, "title_map": {"en": "tab\there"}}
  },
  "quote_tag": {
    "hot": {"tag_link": "app://tag/hot", "tag_icon": {"default": "d.png", "large": "l.png"},
            "tag_name": {"en": "Hot", "zh-CN": "热门", "zh-HK": "熱門"}, "tag_abbr": {"en": "H"},
            "tag_desc": {}, "tag_recommend": {"zh-HK": "推薦 \\ 😀"}},
    "plain": {"tag_link": "", "tag_icon": {}, "tag_name": {}, "tag_abbr": {}, "tag_desc": {}, "tag_recommend": {}}
  },
  "region": {
    "HK": {"exchange": {"SEHK": {"abbr_map": {"en": "SEHK"}, "title_map": {"zh-CN": "港交所"}}},
           "timezone": {"title_map": {"en": "HKT", "zh-CN": "香港时间", "zh-HK": "香港時間"}}},
    "EMPTY": {"exchange": {}, "timezone": {"title_map": {}}}
  },
  "tradeday_config": {
    "US": {
      "all_day": {"regular": [{"count": 390, "end": "16:00", "ignore_end": true, "ignore_start": false, "mini_count": 1, "start": "09:30"}],
                  "none": []},
      "axis": {"trading": [{"index": 0, "value": "09:30"}, {"index": 390, "value": "16:00"}], "trading_point_count": 391,
               "pre_trading": [], "pre_trading_point_count": 0, "overnight": [{"index": 65535, "value": ""}]},
      "half_day": {},
      "half_trade_days": ["2024-11-29", "2024-12-24"],
      "halfday_axis": {},
      "market": "US"
    },
    "": {"all_day": {}, "axis": {}, "half_day": {}, "half_trade_days": [], "halfday_axis": {}, "market": ""}
  }
})";

TEST(QuoteAppConfigText, FixtureReadsWritesAndReadsBackEqual) {
  auto config = read_quote_app_config(kFixture);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->extra_config.interest_rate, Decimal::from_literal("0.0425"));
  EXPECT_EQ(config->exchange_detail.at("上交所"), "line\nbreak\x01");
  EXPECT_EQ(config->quote_code.at(TradeStatus::trading).title_map.size(), 3u);
  EXPECT_EQ(config->quote_tag.at("hot").tag_recommend.at(Language::ZhHK), "推薦 \\ 😀");
  EXPECT_EQ(config->tradeday_config.at("US").axis.overnight->at(0).index, 65535);
  // The fixture has no `post_trading` for this market, and a missing optional list stays unset
  // instead of becoming an empty one.
  EXPECT_FALSE(config->tradeday_config.at("US").axis.post_trading.has_value());

  const std::string written = write_quote_app_config(*config);
  EXPECT_TRUE(written.starts_with(R"({"exchange_detail":{)")) << written;
  // One of the fixture's texts contains a line break, so this also shows that the writer escapes
  // it.
  EXPECT_EQ(written.find('\n'), std::string::npos) << "compact text";
  EXPECT_EQ(written.find("\": "), std::string::npos) << "compact text";
  std::size_t last = 0;
  // Each key must be found no earlier than the one before it, which fixes the order of the seven
  // sections. The second entry includes its value, so it also checks that the rate is written as a
  // string.
  for (const char* key : {"\"exchange_detail\":", "\"extra_config\":{\"interest_rate\":\"0.0425\"}", "\"guide\":",
                          "\"quote_code\":", "\"quote_tag\":", "\"region\":", "\"tradeday_config\":"}) {
    const std::size_t at = written.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  auto back = read_quote_app_config(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Compares the records and not the two texts, so the order of entries inside a map doesn't
  // matter.
  EXPECT_EQ(*back, *config);
}

TEST(QuoteAppConfigText, WholeRecordRules) {
  auto base = read_quote_app_config(kFixture);
  ASSERT_TRUE(base.has_value());
  const std::string written = write_quote_app_config(*base);

  // An extra top-level key is accepted and not written back.
  auto extra = read_quote_app_config(R"({"zzz":{"a":[1,2]},)" + written.substr(1));
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(write_quote_app_config(*extra).find("zzz"), std::string::npos);

  // The original `region` follows later in the text, so the field occurs twice. Top-level sections
  // are record fields, not map entries, and the repeat is refused.
  auto twice = read_quote_app_config(R"({"region":{},)" + written.substr(1));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().starts_with("duplicate field `region` at line 1 column")) << twice.error();

  // The array form gives the seven sections in written order. The second can't be an empty object
  // because `interest_rate` is required.
  auto array = read_quote_app_config(R"([{},{"interest_rate":"1"},{},{},{},{},{}])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(write_quote_app_config(*array),
            R"({"exchange_detail":{},"extra_config":{"interest_rate":"1"},"guide":{},"quote_code":{},"quote_tag":{},"region":{},"tradeday_config":{}})");

  // In turn: an array one section short, an object with no sections, text after the end, a missing
  // closing brace, and text that isn't JSON.
  for (std::string bad : {std::string(R"([{},{"interest_rate":"1"},{},{},{},{}])"), std::string("{}"),
                          written + "x", written.substr(0, written.size() - 1), std::string("not json")}) {
    EXPECT_FALSE(read_quote_app_config(bad).has_value()) << bad;
  }
  // White space around the object is allowed, in contrast to the `x` after it above.
  EXPECT_TRUE(read_quote_app_config(" " + written + " \n").has_value());
  // The one message compared to its very end. Column 2 is the closing brace, the point at which
  // the field is known to be missing.
  EXPECT_EQ(read_quote_app_config("{}").error(), "missing field `exchange_detail` at line 1 column 2");
  EXPECT_TRUE(read_quote_app_config(R"([{},{"interest_rate":"1"},{},{},{},{}])").error().starts_with(
      "invalid length 6, expected struct QuoteAppConfig with 7 elements"));
}

}  // namespace
}  // namespace engine::components::quote::config::quote_app
