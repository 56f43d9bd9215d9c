/*
 * Pins the exact JSON texts promises are settled with, and the numbers, keys and translated
 * messages of the error codes. The message tests switch the engine's language as they go, so they
 * share a fixture that puts it back to English.
 */
#include "binding/result_json.h"

#include <limits>

#include <gtest/gtest.h>

#include "binding/error_code.h"
#include "engine/app/language.h"

namespace binding {
namespace {

namespace json = engine::util::json;

// Member b stands before a in the input and must stay there, so the writer may not sort keys.
// Infinity has no JSON form and comes out as null instead of being a fault; 255 is the largest
// code the parameter can hold.
TEST(ResultJson, QuoteResponseKeepsMemberOrderAndNumberKinds) {
  json::Value data(json::Object{{"b", json::Value(std::uint64_t{1})},
                                {"a", json::Value(json::Array{json::Value(-2.5), json::Value(nullptr), json::Value("x\"y")})}});
  EXPECT_EQ(quote_response_to_json(0, data), R"({"code":0,"data":{"b":1,"a":[-2.5,null,"x\"y"]}})");
  EXPECT_EQ(quote_response_to_json(255, json::Value(std::numeric_limits<double>::infinity())), R"({"code":255,"data":null})");
}

// The input holds a real line break, while the raw string expects the two-character escape. One
// header is enough here: with more, the order of an unordered map would make the expected text
// unreliable.
TEST(ResultJson, JsApiResponseWritesDataThenHeaders) {
  EXPECT_EQ(js_api_response_to_json(json::Value(nullptr), {}), R"({"data":null,"headers":{}})");
  EXPECT_EQ(js_api_response_to_json(json::Value(true), {{"x-trace", "a\nb"}}), R"({"data":true,"headers":{"x-trace":"a\nb"}})");
}

// Restores the language in the destructor, which also runs after a failed check, so a later test
// does not inherit another language.
class ErrorCodeTest : public ::testing::Test {
 protected:
  ~ErrorCodeTest() override { engine::app::set_language("en"); }
};

// The numbers run from 40000 to 40009 without a gap. They are written out instead of taken from
// the enum, so that reordering or inserting an enumerator fails here.
TEST_F(ErrorCodeTest, EveryCodeHasItsMessageInEveryLanguage) {
  struct Case {
    ErrorCode code;
    std::uint16_t number;
    const char* key;
  } cases[] = {
      {ErrorCode::General, 40000, "Error.Code.General"},   {ErrorCode::SendingRequest, 40001, "Error.Code.Request"},
      {ErrorCode::Marshal, 40002, "Error.Code.Marshal"},   {ErrorCode::Unmarshal, 40003, "Error.Code.Unmarshal"},
      {ErrorCode::Timeout, 40004, "Error.Code.Timeout"},   {ErrorCode::WsNotReady, 40005, "Error.Code.WsNotReady"},
      {ErrorCode::UnknownCert, 40006, "Error.Code.UnknownCert"}, {ErrorCode::WsClosed, 40007, "Error.Code.WsClosed"},
      {ErrorCode::Deduplicated, 40008, "Error.Code.Deduplicated"},
      {ErrorCode::TimeoutNonRetry, 40009, "Error.Code.TimeoutNonRetry"},
  };
  for (const char* language : {"en", "zh-CN", "zh-HK"}) {
    engine::app::set_language(language);
    for (const auto& c : cases) {
      EXPECT_EQ(static_cast<std::uint16_t>(c.code), c.number);
      EXPECT_EQ(engine::api::http::error_code_key(c.code), c.key);
      // Every code has a translation of its own: the key is never the message.
      EXPECT_NE(error_code_message(c.code), c.key) << language << " " << c.key;
    }
  }
}

// Compares whole messages, so a change to a translation has to be made here as well. Some codes
// share a text on purpose of the test: WsNotReady must read the same as WsClosed in English.
TEST_F(ErrorCodeTest, MessagesFollowTheLanguage) {
  engine::app::set_language("en");
  EXPECT_EQ(error_code_message(ErrorCode::WsClosed),
            "The network connection is abnormal and automatic reconnection failed. Please try again later.");
  EXPECT_EQ(error_code_message(ErrorCode::WsNotReady), error_code_message(ErrorCode::WsClosed));
  EXPECT_EQ(error_code_message(ErrorCode::TimeoutNonRetry),
            "Sorry, the network request processing timed out. Please check and refresh to try again.");
  engine::app::set_language("zh-HK");
  EXPECT_EQ(error_code_message(ErrorCode::Timeout), "抱歉，網絡可能有點擁擠，請稍後再試。");
  EXPECT_EQ(error_code_message(ErrorCode::UnknownCert), "你的網路環境可能有一些安全性異常，請檢查網路後重試或聯絡客服。");
  EXPECT_EQ(error_code_message(ErrorCode::SendingRequest), "網路異常，自動重連失敗，請檢查網路或切換其他網路後重試。");
  // The odd casing checks that a language tag is matched without regard to case.
  engine::app::set_language("ZH-cn");
  EXPECT_EQ(error_code_message(ErrorCode::Timeout), "抱歉，网络可能有点拥挤，请稍后再试。");
  EXPECT_EQ(error_code_message(ErrorCode::Deduplicated), "抱歉，服务出了一些问题，请稍后重试。");
  // General and Marshal share their text in every language.
  for (const char* language : {"en", "zh-CN", "zh-HK"}) {
    engine::app::set_language(language);
    EXPECT_EQ(error_code_message(ErrorCode::General), error_code_message(ErrorCode::Marshal)) << language;
  }
}

}  // namespace
}  // namespace binding
