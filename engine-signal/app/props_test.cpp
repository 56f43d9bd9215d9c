/*
 * Checks the JSON and debug forms of the App's messages against exact strings. The error texts are
 * compared whole, positions included, so a change of wording or of the reported column fails here.
 */
#include "engine-signal/app/props.h"

#include <gtest/gtest.h>

#include "engine-signal/app/messages.h"

namespace engine_signal::app {
namespace {

TEST(ErrorEventTest, JsonForms) {
  // The quote inside the channel shows that props texts are escaped in the event.
  Props props{"lb\"x", "a1", true};
  struct Case {
    ErrorEvent event;
    std::string json;
  } cases[] = {
      {app_exit_event(), R"({"error":{"type":"app_exit","props":null}})"},
      {ErrorEvent{ErrorKind::token_required, "", props},
       R"({"error":{"type":"token_required","props":{"account_channel":"lb\"x","aaid":"a1","disable_cashes":true}}})"},
      {ErrorEvent{ErrorKind::trade_token_required, "lb", Props{"lb", "a2", false}},
       R"({"error":{"type":"trade_token_required","account_channel":"lb","props":{"account_channel":"lb","aaid":"a2","disable_cashes":false}}})"},
      {ErrorEvent{ErrorKind::trade_account_limited, "limited\n", Props{"zq", "a3", false}},
       R"({"error":{"type":"trade_account_limited","message":"limited\n","props":{"account_channel":"zq","aaid":"a3","disable_cashes":false}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_event_json(c.event), c.json);
}

// An empty `error` marks a row that must read; its unknown member `x` is skipped and a missing
// `disable_cashes` gives false. Columns count from 1 and point at the last character of the
// offending token: `"watchlist"` fills columns 28 to 38, so 38 is reported. A missing field is
// reported at the closing brace.
TEST(MountMessageTest, ReadingTable) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads
    bool disable_cashes = false;
  } cases[] = {
      {R"({"uuid": "u", "component": "portfolio", "account_channel": "zq", "aaid": "a"})", ""},
      {R"({"uuid": "u", "component": "portfolio", "account_channel": "zq", "aaid": "a", "disable_cashes": true, "x": [1]})", "", true},
      {R"({"uuid": "u", "component": "watchlist", "account_channel": "zq", "aaid": "a"})",
       "unknown variant `watchlist`, expected `portfolio` at line 1 column 38"},
      {R"({"uuid": "u", "component": 1, "account_channel": "zq", "aaid": "a"})",
       "invalid value: integer `1`, expected variant index 0 <= i < 1 at line 1 column 28"},
      {R"({"uuid": "u", "uuid": "v", "component": "portfolio", "account_channel": "zq", "aaid": "a"})",
       "duplicate field `uuid` at line 1 column 20"},
      {R"({"uuid": "u", "component": "portfolio", "aaid": "a"})", "missing field `account_channel` at line 1 column 52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_mount_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error();
      // The parentheses around the braced Props keep the macro from splitting it at its commas.
      EXPECT_EQ(m->props(), (Props{"zq", "a", c.disable_cashes}));
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
    }
  }
}

TEST(RefreshTest, ReadingAndDebugForm) {
  auto object = parse_refresh_message(R"({"component": "portfolio", "aaid": "a1"})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(refresh_debug(*object), R"(Refresh { component: Portfolio, uuid: None, aaid: Some("a1") })");
  // An array fills the fields in the order of the record: component first, then uuid. The aaid is
  // optional, so the array may end before it.
  auto array = parse_refresh_message(R"(["portfolio", "u1"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->uuid, std::optional<std::string>("u1"));
  EXPECT_FALSE(array->aaid.has_value());
  // The component is required even when a uuid already selects the target.
  EXPECT_FALSE(parse_refresh_message(R"({"uuid": "u1"})").has_value());
  EXPECT_FALSE(parse_refresh_message(R"({"component": "other"})").has_value());
}

TEST(PropsTest, ControlBytesAndDebugForm) {
  EXPECT_FALSE(has_control_bytes(Props{"zq", "a 1", false}));
  // The length 3 keeps the NUL inside the string; built from the literal alone, it would stop at
  // "a" and hold no control byte.
  for (std::string bad : {std::string("zq\r\nx-injected: 1"), std::string("a\0b", 3), std::string("\t"), std::string("\x7f")})
    EXPECT_TRUE(has_control_bytes(Props{"zq", bad, false})) << bad;
  EXPECT_EQ(props_debug(Props{"zq\n", "a", true}), R"(Props { account_channel: "zq\n", aaid: "a", disable_cashes: true })");
}

}  // namespace
}  // namespace engine_signal::app
