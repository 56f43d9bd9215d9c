/*
 * Checks the text and value conversions around the HTTP exports by calling the helpers directly,
 * with no JavaScript environment and no request sent. Argument texts go through the readers, and
 * the options go on through `to_request_options`, to show which JSON forms are accepted, defaulted
 * or refused. Answers and errors go the other way, compared as whole JSON texts, so a change in
 * member order or escaping fails a test. The client changes are run on a local client value.
 */
#include "binding/http_js.h"

#include <chrono>

#include <gtest/gtest.h>

#include "binding/error_code.h"
#include "binding/result_json.h"
#include "engine/api/http/error.h"
#include "engine/util/json/parse.h"

namespace binding {
namespace {

namespace http = engine::api::http;
using namespace std::chrono_literals;

// The resolution text keeps the headers in the order a HeaderMap of them iterates, whatever their
// number (across the map's growth steps) and their texts (escapes included).
TEST(HttpRequestAnswer, WritesTheTextOfAHeaderMap) {
  for (std::size_t count : {0, 1, 2, 5, 12, 13, 29, 30, 60}) {
    engine::api::service::ApiResponse response;
    response.data = engine::util::json::parse(R"({"code":0,"data":{"ok":true,"list":[1,"a\nb"]}})").value();
    for (std::size_t i = 0; i < count; ++i) {
      // 7919 and 1000 share no factor, so the names differ for every i below 1000 and the map ends
      // with exactly `count` headers; i = 2 gives 15838 % 1000, so "x-header-838".
      std::string name = "x-header-" + std::to_string(i * 7919 % 1000);
      response.headers.emplace(name, i % 3 == 0 ? "quote \" and line\nbreak " + std::to_string(i) : "v" + std::to_string(i));
    }
    // Filled from the same range that `request_answer_json` fills its map of views from: the
    // iteration order can depend on the order of insertion.
    HeaderMap map(response.headers.begin(), response.headers.end());
    EXPECT_EQ(request_answer_json(response), js_api_response_to_json(response.data, map)) << count << " headers";
  }
}

TEST(HttpRequestOptions, TimeoutForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds expected;
  };
  // The way a number is written picks its unit: an integer is milliseconds and a decimal is
  // seconds, so 1500 is 1.5 s but 1500.0 is 25 minutes. A string without a unit counts as
  // milliseconds.
  const Case cases[] = {
      {R"({"timeout":1500})", 1500ms}, {R"({"timeout":1.5})", 1500ms},  {R"({"timeout":1500.0})", 1500s},
      {R"({"timeout":"2s"})", 2s},     {R"({"timeout":"250"})", 250ms}, {R"({"timeout":"10us"})", 10us},
      {R"({"timeout":"+3s"})", 3s},    {R"({"timeout":0})", 0ns},
  };
  for (const auto& c : cases) {
    auto options = read_http_request_options(c.text);
    ASSERT_TRUE(options) << c.text << ": " << options.error();
    ASSERT_TRUE(options->timeout) << c.text;
    EXPECT_EQ(options->timeout->to_chrono(), c.expected) << c.text;
  }
  // A null is refused rather than read as an absent timeout, and 0.0 is refused although the
  // integer 0 passes above. A string takes no fraction, inner space or minutes unit.
  for (const char* refused : {R"({"timeout":-1})", R"({"timeout":null})", R"({"timeout":"2m"})", R"({"timeout":0.0})",
                              R"({"timeout":"1.5s"})", R"({"timeout":"2 s"})", R"({"timeout":true})", R"({"timeout":[]})"})
    EXPECT_FALSE(read_http_request_options(refused)) << refused;
}

TEST(HttpRequestOptions, KeepaliveAndDefaults) {
  auto empty = read_http_request_options("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keepalive);
  EXPECT_FALSE(empty->account_channel);
  EXPECT_FALSE(empty->timeout);
  EXPECT_TRUE(empty->headers.empty());

  // Numbers count as true unless zero, and the words are accepted in other letter cases too.
  const std::pair<const char*, bool> flags[] = {{R"({"keepalive":false})", false}, {R"({"keepalive":"NO"})", false},
                                                {R"({"keepalive":0})", false},     {R"({"keepalive":2})", true},
                                                {R"({"keepalive":"Yes"})", true}};
  for (const auto& [text, expected] : flags) {
    auto options = read_http_request_options(text);
    ASSERT_TRUE(options) << text;
    EXPECT_EQ(options->keepalive, expected) << text;
  }
  // A repeated key is refused even when both values agree.
  for (const char* refused : {R"({"keepalive":null})", R"({"keepalive":"maybe"})", R"({"keepalive":[]})",
                              R"({"account_channel":5})", R"({"headers":null})", R"({"meta":[]})", "[]", "5",
                              R"({"keepalive":true,"keepalive":true})"})
    EXPECT_FALSE(read_http_request_options(refused)) << refused;

  // Among the headers a number becomes its text, while an object value is dropped without failing
  // the whole record.
  auto full = read_http_request_options(R"({"account_channel":"lb","headers":{"a":"1","n":5,"o":{}},"meta":{"m":"x"}})");
  ASSERT_TRUE(full);
  auto request = to_request_options(std::move(*full));
  EXPECT_EQ(request.account_channel, "lb");
  EXPECT_EQ(request.headers.at("a"), "1");
  EXPECT_EQ(request.headers.at("n"), "5");
  EXPECT_FALSE(request.headers.contains("o"));
  EXPECT_EQ(request.meta.at("m"), "x");
}

TEST(HttpClientConfig, ObjectAndArrayForms) {
  auto plain = read_http_client_config(R"({"base_url":"https://a.test"})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->headers.empty());
  EXPECT_EQ(plain->session_id, "");

  // Trailing elements may be left out: with two given, the session id falls back to empty.
  auto array = read_http_client_config(R"(["https://a.test", {"x": 5, "y": true}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->headers.at("x"), "5");
  EXPECT_EQ(array->session_id, "");

  auto missing = read_http_client_config(R"({"headers":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `base_url`"), std::string::npos);
  EXPECT_FALSE(read_http_client_config("[]"));
  // One element more than the record's three fields is refused, not ignored.
  EXPECT_FALSE(read_http_client_config(R"(["https://a.test", {}, "", 1])"));
  EXPECT_FALSE(read_http_client_config(R"({"base_url":"a","base_url":"b"})"));
}

TEST(ClientChanges, SessionIdAndLanguage) {
  http::HttpClient client{{}, *http::Url::parse("https://a.test/"), nullptr, ""};
  // Each change consumes the client and returns the changed one, so the result has to be assigned
  // back.
  client = session_id_change("lb_hk", std::move(client));
  EXPECT_EQ(client.session_id, "lb_hk");
  client = session_id_change("", std::move(client));
  EXPECT_EQ(client.session_id, "");

  client = language_change("zh-CN", std::move(client));
  ASSERT_NE(client.headers.find("accept-language"), nullptr);
  EXPECT_EQ(*client.headers.find("accept-language"), "zh-CN");
  // The empty text is kept as an empty value, never a removal.
  client = language_change("", std::move(client));
  ASSERT_NE(client.headers.find("accept-language"), nullptr);
  EXPECT_EQ(*client.headers.find("accept-language"), "");
}

TEST(RequestRejection, LeadingMessagePerVariant) {
  http::HttpError with_data;
  with_data.status = 400;
  with_data.message = "bad";
  with_data.code = 12;
  with_data.data = engine::util::json::Value(engine::util::json::Object{});
  // "message" appears twice: the leading one is empty for this variant and the error's own
  // follows. `JSON.parse` keeps the last, so JavaScript sees "bad".
  EXPECT_EQ(request_rejection_json(http::ApiError::http(with_data)),
            R"({"message":"","type":"http","status":400,"message":"bad","detail":"","code":12,"trace_id":"","headers":{},"data":{}})");

  http::WsError ws{7, 2, "socket gone"};
  EXPECT_EQ(request_rejection_json(http::ApiError::web_socket(ws)),
            R"({"message":"socket gone","type":"web_socket","code":7,"status":2,"msg":"socket gone"})");

  // The leading message comes from the code's display text; the text given here shows up only
  // under "error".
  auto other = http::ApiError::other(http::ErrorCode::Timeout, "operation timeout");
  EXPECT_EQ(request_rejection_json(other), R"({"message":")" + error_code_message(http::ErrorCode::Timeout) +
                                               R"(","type":"other","code":40004,"error":"operation timeout"})");
}

}  // namespace
}  // namespace binding
