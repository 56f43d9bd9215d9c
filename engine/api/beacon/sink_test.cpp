/*
 * Checks the posted body's exact text, then runs both sinks and looks at their results and log
 * lines. The HTTP tests talk to a local server, so method, headers, status handling and a refused
 * connection go through the real transport.
 */
#include "engine/api/beacon/sink.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "testing/http_server.h"

namespace engine::api::beacon {
namespace {

// Blocks until the send is done, so a batch passed as a temporary outlives the coroutine that
// borrows it.
SinkResult send(BeaconSink& sink, const BeaconBatch& batch) {
  return boost::asio::co_spawn(runtime::engine_executor(), sink.send(batch), boost::asio::use_future).get();
}

const BeaconBatch two_records = {R"({"type":"0","data":{"a":"x\"y"}})", R"({"type":"2","data":{"path":"C:\\dir"}})"};

TEST(RecordsBody, PositionsAndRecordTextsAsStrings) {
  const std::string body = records_body(two_records);
  EXPECT_EQ(body, R"({"records":[{"partition-key":0,"data":"{\"type\":\"0\",\"data\":{\"a\":\"x\\\"y\"}}"},)"
                  R"({"partition-key":1,"data":"{\"type\":\"2\",\"data\":{\"path\":\"C:\\\\dir\"}}"}]})");
  auto parsed = util::json::parse(body);
  ASSERT_TRUE(parsed);
  const auto& records = parsed->find("records")->as_array();
  ASSERT_EQ(records.size(), 2u);
  // Parsing undoes one round of escaping and has to give back each record unchanged and in order.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].find("data")->as_string(), two_records[i]);
}

TEST(NoopSink, LogsTheBatchAndSucceeds) {
  log::LogCapture capture;
  NoopSink sink;
  EXPECT_TRUE(send(sink, {"{}"}));
  EXPECT_TRUE(capture.contains("send beacon records: [\"{}\"]"));
}

TEST(HttpSink, PostsTheBatchToTheCollector) {
  mc::testing::HttpServer server;
  server.on("POST", "/collect", mc::testing::HttpReply{.status = 200, .body = "ignored"});
  HttpSink sink(*http::Url::parse(server.url("/collect")));
  ASSERT_TRUE(send(sink, two_records));
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, records_body(two_records));
  EXPECT_EQ(request.header("x-engine-version"), std::nullopt);  // no client defaults on telemetry
}

TEST(HttpSink, StatusOutside2xxAndNoAnswerFail) {
  log::LogCapture capture;
  mc::testing::HttpServer server;
  // 299 and 300 sit on either side of the upper limit, and 204 shows that an empty answer also
  // counts as success.
  for (auto [status, ok] : std::vector<std::pair<int, bool>>{{204, true}, {299, true}, {300, false}, {503, false}}) {
    server.set_fallback([status](const mc::testing::HttpRequest&) { return mc::testing::HttpReply{.status = status}; });
    HttpSink sink(*http::Url::parse(server.url("/c")));
    auto result = send(sink, {"{}"});
    EXPECT_EQ(result.has_value(), ok) << status;
    if (!ok) EXPECT_EQ(result.error(), "send beacon failed") << status;
  }
  // The address is taken while the server runs and used after it has stopped, so nothing listens
  // there and the send gets no answer.
  std::string refused = server.url("/c");
  server.stop();
  HttpSink sink(*http::Url::parse(refused));
  auto result = send(sink, {"{}"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "fail to send beacon");

  bool warned = false;
  // Only the start is compared, because the rest is the transport's own error text.
  for (const auto& e : capture.events())
    warned |= e.level == log::Level::warn && e.message.starts_with("fail to send beacon: ");
  EXPECT_TRUE(warned);
}

TEST(HttpSink, TheSuccessLineRendersTheResponseWithoutItsSecrets) {
  log::LogCapture capture;
  mc::testing::HttpServer server;
  server.on("POST", "/collect", mc::testing::HttpReply{.status = 200, .headers = {{"Set-Cookie", "sid=secret-cookie"}}});
  HttpSink sink(*http::Url::parse(server.url("/collect?api_key=secret-key&v=2")));
  ASSERT_TRUE(send(sink, {"{}"}));
  // The query keeps the name `api_key` and the harmless `v=2`, and the header name is in lower
  // case. The text stops after the first header, since the server may add others.
  const std::string expected = "send beacon success: " + server.url("/collect?api_key=[[REDACTED]]&v=2") +
                               R"(:200 OK (headers: {"set-cookie": "[[REDACTED]]", )";
  bool found = false;
  for (const auto& e : capture.events()) {
    // Looks at every captured line, so a secret in the request's log line would fail the test too.
    EXPECT_EQ(e.message.find("secret-"), std::string::npos) << e.message;
    found |= e.message.starts_with(expected);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace engine::api::beacon
