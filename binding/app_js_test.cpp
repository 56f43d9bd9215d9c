/*
 * Pins the JSON that crosses the binding in both directions: text read into user mutations, mount
 * and refresh messages, and poll answers written back as text. The reader tests feed tables of
 * input to one reader at a time and check the decoded fields, the exact error text or just the
 * refusal. The writer tests compare whole strings, so key order, spacing and escaping are part of
 * what is held. The functions called here take no JavaScript environment, so the tests run without
 * a host.
 */
#include "binding/app_js.h"
#include "engine-signal/app/app.h"
#include "engine-signal/app/user_tasks.h"

#include <gtest/gtest.h>

#include "engine-signal/portfolio/view.h"
#include "engine/components/markets/markets_json.h"

namespace binding {
namespace {

namespace app = engine_signal::app;
using engine::helper::decode::CostType;
using engine::util::Decimal;

// Both forms must fill the same fields: the object in any key order, skipping unknown keys such as
// x, and the array by position after its leading "user" tag. Null and absent fields both leave the
// default.
TEST(MutableStateReader, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    app::UserMutation expected;
  };
  // Expected by an object row and an array row alike, so the two forms must agree. The object row
  // spells the currency key "currency" while a later row uses "base_currency"; both land in
  // base_currency. cost_type is taken as a name or as a digit string: "dilute" and "2" give
  // dilute, "average" and "1" give average.
  app::UserMutation all;
  all.aaid = "a1";
  all.account_channel = "lb";
  all.base_currency = engine::components::markets::parse_currency("USD");
  all.cost_type = CostType::dilute;
  all.asset_us_pretrade_close_on = true;
  all.asset_us_overnightprice = false;
  app::UserMutation only_currency;
  only_currency.base_currency = engine::components::markets::parse_currency("XYZ");  // kept as its text
  app::UserMutation average;
  average.cost_type = CostType::average;
  app::UserMutation cleared;
  cleared.aaid = "";

  const Case cases[] = {
      {R"({"type":"user"})", {}},
      {R"({"aaid":null,"type":"user","account_channel":null})", {}},
      {R"({"aaid":"a1","account_channel":"lb","currency":"USD","cost_type":"dilute","asset_us_pretrade_close_on":true,
          "asset_us_overnightprice":false,"type":"user"})", all},
      {R"({"type":"user","base_currency":"XYZ","x":{"nested":[1,2]}})", only_currency},
      {R"( {"type":"user","cost_type":"1"} )", average},
      {R"({"type":"user","aaid":""})", cleared},
      {R"(["user",null,null,null,null,null,null])", {}},
      {R"(["user","a1","lb","USD","2",true,false])", all},
      {R"(["user",null,null,null,"average",null,null])", average},
  };
  for (const auto& c : cases) {
    auto read = read_mutable_state(c.text);
    // A failed read ends the test here, before the dereferences below. The streamed read.error()
    // is evaluated only on that failure.
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    // Compared field by field so that a mismatch names the field as well as the input.
    EXPECT_EQ(read->aaid, c.expected.aaid) << c.text;
    EXPECT_EQ(read->account_channel, c.expected.account_channel) << c.text;
    EXPECT_EQ(read->base_currency, c.expected.base_currency) << c.text;
    EXPECT_EQ(read->cost_type, c.expected.cost_type) << c.text;
    EXPECT_EQ(read->asset_us_pretrade_close_on, c.expected.asset_us_pretrade_close_on) << c.text;
    EXPECT_EQ(read->asset_us_overnightprice, c.expected.asset_us_overnightprice) << c.text;
  }
}

// Message and position are both compared exactly, so a reworded error or a column shifted by one
// fails.
TEST(MutableStateReader, ErrorsCarryTheirPosition) {
  // Columns count from 1 and point at the last character read when the error arose. In the
  // repeated type row the second key fills columns 16 to 21, so column 21 shows that the key is
  // refused before its value "admin" is looked at. The currency row works the same way: "currency"
  // ends at column 47 and is reported under base_currency, the name it shares.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"aaid":"a"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"admin"})", "unknown variant `admin`, expected `user` at line 1 column 15"},
      {R"({"type":"user","type":"admin"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"user","base_currency":"HKD","currency":"USD"})", "duplicate field `base_currency` at line 1 column 47"},
      {R"({"type":"user","asset_us_overnightprice":1})", "invalid type: integer `1`, expected a boolean at line 1 column 42"},
      {R"({"type":"user"},)", "trailing characters at line 1 column 16"},
      {"[]", "invalid length 0, expected internally tagged enum MutableState at line 1 column 2"},
      {R"(["admin"])", "unknown variant `admin`, expected `user` at line 1 column 8"},
      // The fields after the tag point at their own place in the text.
      {R"(["user", 5])", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"(["user",null,null,null,"3"])", "unknown variant `3`, expected `average` or `dilute` at line 1 column 26"},
      {R"(["user",null,null,null,null,null,null,0])", "trailing characters at line 1 column 39"},
      // Every field is given by position.
      {R"(["user"])", "invalid length 0, expected struct UserMutation with 6 elements at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum MutableState at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = read_mutable_state(c.text);
    // A row that is accepted by mistake stops the test, since there would be no error to compare.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// The two readers differ in strictness: mount takes one flat object with its identifiers present,
// while refresh also takes an array and can do without uuid and aaid.
TEST(MountAndRefreshReaders, FormsTheyTakeAndRefuse) {
  auto mount = read_mount_component(R"({"aaid":"a1","uuid":"u1","account_channel":"zq","component":"portfolio"})");
  ASSERT_TRUE(mount) << mount.error();
  EXPECT_EQ(mount->uuid, "u1");
  // props() gathers the channel, the aaid and the flag; with disable_cashes absent from the text
  // the flag must come out false.
  EXPECT_EQ(mount->props(), (app::Props{"zq", "a1", false}));
  auto flagged = read_mount_component(R"({"uuid":"u1","component":"portfolio","account_channel":"zq","aaid":"a1","disable_cashes":true})");
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->disable_cashes);
  // Among these are a component other than portfolio, a repeated uuid and a missing aaid. Only the
  // refusal is checked, not its wording.
  for (const char* refused : {
           R"(["u1","portfolio","zq","a1"])",                                              // one flat object only
           R"({"uuid":"u1","component":"portfolio","props":{"account_channel":"zq","aaid":"a1"}})",  // no nesting
           R"({"uuid":"u1","component":"watchlist","account_channel":"zq","aaid":"a1"})",
           R"({"uuid":"u1","uuid":"u2","component":"portfolio","account_channel":"zq","aaid":"a1"})",
           R"({"uuid":"u1","component":"portfolio","account_channel":"zq"})",
           R"("portfolio")",
       })
    EXPECT_FALSE(read_mount_component(refused)) << refused;

  // Array order is component, uuid, aaid. Unlike the user mutation's array, this one may stop
  // early: one element leaves both identifiers empty, and a null holds the uuid's place so that
  // "a1" is read as the aaid.
  const struct {
    const char* text;
    std::optional<std::string> uuid, aaid;
  } taken[] = {
      {R"({"component":"portfolio"})", std::nullopt, std::nullopt},
      {R"({"component":"portfolio","uuid":null,"aaid":"a1"})", std::nullopt, "a1"},
      {R"({"aaid":"a1","uuid":"u1","component":"portfolio"})", "u1", "a1"},
      {R"(["portfolio"])", std::nullopt, std::nullopt},
      {R"(["portfolio","u1"])", "u1", std::nullopt},
      {R"(["portfolio",null,"a1"])", std::nullopt, "a1"},
  };
  for (const auto& c : taken) {
    auto refresh = read_refresh(c.text);
    ASSERT_TRUE(refresh) << c.text << ": " << refresh.error();
    EXPECT_EQ(refresh->uuid, c.uuid) << c.text;
    EXPECT_EQ(refresh->aaid, c.aaid) << c.text;
  }
  // A component is required in either form, a fourth array element is too many, and a uuid that is
  // present must be a string or null.
  for (const char* refused : {R"({})", R"([])", R"(["portfolio","u1","a1","x"])", R"({"component":"other"})",
                              R"({"component":"portfolio","uuid":5})", "null"})
    EXPECT_FALSE(read_refresh(refused)) << refused;
}

// The event's text goes under a key chosen by its kind: account_channel for trade_token_required,
// message for trade_account_limited, and no key for token_required. Missing props are written as
// null, not left out.
TEST(PollAnswer, ErrorEventsAndTheJoinedArray) {
  app::Props props{"zq", "a1", false};
  const struct {
    app::ErrorEvent event;
    const char* json;
  } cases[] = {
      {app::app_exit_event(), R"({"error":{"type":"app_exit","props":null}})"},
      {{app::ErrorKind::token_required, "", props},
       R"({"error":{"type":"token_required","props":{"account_channel":"zq","aaid":"a1","disable_cashes":false}}})"},
      {{app::ErrorKind::trade_token_required, "lb\"1", std::nullopt},
       R"({"error":{"type":"trade_token_required","account_channel":"lb\"1","props":null}})"},
      {{app::ErrorKind::trade_account_limited, "say \"no\"\nnow", std::nullopt},
       R"({"error":{"type":"trade_account_limited","message":"say \"no\"\nnow","props":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_message_to_json(c.event), c.json);

  // No messages still gives a valid empty array.
  EXPECT_EQ(join_app_messages({}), "[]");
  EXPECT_EQ(join_app_messages({"{}"}), "[{}]");
  // Elements are copied as they are, never read again.
  EXPECT_EQ(join_app_messages({R"({"a":1})", "[ 1 ]", R"({"portfolio":{}})"}), R"([{"a":1},[ 1 ],{"portfolio":{}}])");
}

// Decimals travel as JSON strings that keep their scale: 12.50 keeps its trailing zero and
// 1.000000 all six. An absent value becomes "--", so a reader must test for it before parsing a
// number.
TEST(PollAnswer, DecimalOrDash) {
  const struct {
    std::optional<Decimal> value;
    const char* json;
  } cases[] = {
      {std::nullopt, R"("--")"},
      {Decimal::from_literal("12.50"), R"("12.50")"},
      {Decimal::from_literal("0.001"), R"("0.001")"},
      {Decimal::from_literal("-0.5"), R"("-0.5")"},
      {Decimal::from_literal("100"), R"("100")"},
      {Decimal::from_literal("1.000000"), R"("1.000000")"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, so the text taken holds that one value.
    engine::util::json::Writer w;
    engine_signal::portfolio::json_write_decimal_or_dash(c.value, w);
    EXPECT_EQ(w.take(), c.json);
  }
}

}  // namespace
}  // namespace binding
