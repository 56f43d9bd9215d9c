/*
 * Pins the log text of messages: value names of enumerations, field order, nesting, maps and
 * redaction. Names are checked through enum_debug_name directly, the rest through debug_text on
 * generated messages filled by hand. Long texts are mostly compared by their beginning, end or a
 * fragment, so a failure there prints the whole text to show what differs.
 */
#include "engine/proto/debug_text.h"

#include <gtest/gtest.h>

#include "engine/proto/messages_impl.h"

namespace engine::proto {
namespace {

TEST(DebugText, EnumerationValuesByTheNamingRule) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int number;
    std::string text;
  };
  // The prefix comes off only when the value begins with the type's name:
  // QUOTE_SRC_TYPE_DEEPLY_DEPTH of QuoteSrcType loses it, while TPL_ST of StockTemplate keeps its
  // Tpl. The numbers 99 and -3 are not listed and print as digits.
  std::vector<Case> cases = {
      {quote::QuoteSrcType_descriptor(), 2, "DeeplyDepth"},
      {quote::StockTemplate_descriptor(), 1, "TplSt"},
      {quote::StockTemplate_descriptor(), 0, "TplUnknown"},
      {quote::StockTemplate_descriptor(), 33, "TplInlineWarrant"},
      {quote::StockTemplate_descriptor(), 99, "99"},
      {quote::PriceLevelType_descriptor(), 1, "PriceLevelDelay"},
      {quote::QuoteSrc_descriptor(), 1, "Nsdq"},
      {quote::SubscribeType_descriptor(), 1, "ListPrice"},
      {quote::QuoteField_descriptor(), 51, "Close"},
      {quote::KlineRequest_AdjustType_descriptor(), 1, "ForwardAdjust"},
      {quote::KlineRequest_Session_descriptor(), 102, "NormalAndOverNight"},
      {quote::SubscribeType_descriptor(), -3, "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_debug_name(*c.type, c.number), c.text) << c.text;
}

TEST(DebugText, FieldsInNumberOrderWithNestedRecords) {
  quote::OptionFieldsResponse::Field field;
  field.set_last_done("1.5");
  // Set before stock_template yet expected last in the text, because the output follows field
  // numbers and not the order of the calls.
  field.add_ask_depths()->set_price_level(2);
  field.set_stock_template(quote::TPL_OPTION);
  std::string text = debug_text(field);
  EXPECT_TRUE(text.starts_with("Field { trade_status: 0, last_done: \"1.5\", open: \"\""));
  // ask_depths is field 29: after the template (20) and the other fields up to 23.
  EXPECT_TRUE(text.ends_with("stock_template: TplOption, direction: \"\", underlying_counter_id: \"\", "
                             "dividend_to_expire: \"\", ask_depths: [Depth { price_level: 2, count: 0, volume: 0, price: \"\" }] }"))
      << text;

  quote::StockDetail detail;
  // The cast stores a number StockTemplate does not list; it must come out as 99.
  detail.set_tpl(static_cast<quote::StockTemplate>(99));
  (*detail.mutable_channel_info())["b"].set_margin(true);
  (*detail.mutable_channel_info())["a"];
  // "b" went into the map before "a", and "a" was only touched, which creates an entry with
  // default values. The text must list "a" first and still show its defaults.
  text = debug_text(detail);
  EXPECT_NE(text.find("tpl: 99,"), std::string::npos);
  EXPECT_NE(text.find("ah_premium: None,"), std::string::npos);
  EXPECT_NE(text.find("channel_info: {\"a\": ChannelItem { tradeable: 0, margin: false, restricted: 0, sip_status: \"\" }, "
                      "\"b\": ChannelItem { tradeable: 0, margin: true, restricted: 0, sip_status: \"\" }}"),
            std::string::npos)
      << text;
  // A type without fields takes the early return in append_message, hence the bare braces.
  EXPECT_EQ(debug_text(quote::SetMetaDataResponse()), "SetMetaDataResponse {}");
}

TEST(DebugText, SecretsAreRedacted) {
  quote::AuthRequest auth;
  auth.set_token("otp-secret");
  auth.set_accept_language("en");
  EXPECT_EQ(debug_text(auth),
            "AuthRequest { token: [[REDACTED]], accept_language: \"en\", quote_env: \"\", support_overnight: false, "
            "client_features: {} }");
  quote::ReconnectRequest reconnect;
  reconnect.set_session_id("sess-secret");
  // Searches for the secret itself, so the check holds wherever in the text a leak would appear.
  EXPECT_EQ(debug_text(reconnect).find("sess-secret"), std::string::npos);
  quote::AuthResponse answer;
  answer.set_session_id("sess-secret");
  // The inner quote must come out escaped with a backslash, as in JSON.
  answer.mutable_quote_level_status()->set_evicted_describe("a\"b");
  std::string text = debug_text(answer);
  EXPECT_EQ(text.find("sess-secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("AuthResponse { session_id: [[REDACTED]], expires: 0, user_quote: None, "
                               "quote_level_status: Some(QuoteLevelStatus { is_evicted: false, evicted_describe: \"a\\\"b\""))
      << text;
}

}  // namespace
}  // namespace engine::proto
