/*
 * Runs the margin queries against a local test server and checks both sides: what the caller gets
 * back and what the server received. Request counts matter as much as results, since an empty
 * counter list and a refused edition must both end without any traffic. The outstanding test
 * expects a build in which the edition check is false.
 */
#include "engine/components/portfolio/api/margin_query.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;

constexpr std::string_view ratio_path = "/v1/app/risk/batch_account_stock_margin_ratio/query";

// The parse result is dereferenced without a check, so the text passed in must be a counter that
// parses.
Counter counter(std::string_view text) { return *stock::parse_counter(text); }

// Builds one complete ratio entry as JSON text. Only the id and im_factor vary; mm_factor stays
// 0.2 and fm_factor 0.1, which is why the tests can expect 0.2 for any entry.
std::string ratio(std::string_view id, std::string_view im) {
  return R"({"counter_id":")" + std::string(id) + R"(","im_factor":")" + std::string(im) +
         R"(","mm_factor":"0.2","fm_factor":"0.1"})";
}

class MarginQuery : public QueryTest {};

TEST_F(MarginQuery, PostsTheAccountAndCountersInOrderAndKeysTheAnswerByCounter) {
  server_.on("POST", std::string(ratio_path),
             HttpReply::json(envelope(R"({"margin_ratios":[)" + ratio("ST/HK/700", "0.3") + "," +
                                      ratio("ST/US/AAPL", "0.5") + "," + ratio("ST/HK/700", "0.4") + "]}")));
  // The first counter is repeated on purpose: three ids must go out, while the three entries of
  // the answer collapse to two map keys.
  std::vector<Counter> list{counter("ST/HK/700"), counter("ST/US/AAPL"), counter("ST/HK/700")};
  auto r = run(fetch_margin_ratios(client_, "a1", "lb", list));
  ASSERT_TRUE(r) << http::describe(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(counter("ST/HK/700")).im_factor.to_string(), "0.4");  // the later entry wins
  EXPECT_EQ(r->at(counter("ST/US/AAPL")).mm_factor.to_string(), "0.2");

  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"aaid":"a1","account_channel":"lb","counter_ids":["ST/HK/700","ST/US/AAPL","ST/HK/700"]})");
  // The account travels in the body only.
  EXPECT_FALSE(request.header("x-target-aaid"));
  EXPECT_FALSE(request.header("account-channel"));
}

TEST_F(MarginQuery, AnEmptyListSendsNothing) {
  auto r = run(fetch_margin_ratios(client_, "a1", "lb", {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(server_.request_count(), 0u);
}

// Covers an empty list that reads, a missing list, and an entry with only its counter_id, which
// fails at im_factor, the first required field it lacks. A back-end code must surface as an HTTP
// error with that code, not as an unmarshal error.
TEST_F(MarginQuery, UnreadableDataAndBackEndErrors) {
  const struct {
    std::string data;
    std::string reason;  // empty: reads
  } cases[] = {
      {R"({"margin_ratios": []})", ""},
      {"{}", "fail to unmarshal json response: missing field `margin_ratios`"},
      {R"({"margin_ratios": [{"counter_id":"ST/HK/700"}]})", "fail to unmarshal json response: missing field `im_factor`"},
  };
  for (const auto& c : cases) {
    // A server per case keeps each case's reply on the shared path separate from the others.
    HttpServer server(HttpServer::https());
    server.on(std::string(ratio_path), HttpReply::json(envelope(c.data)));
    auto r = run(fetch_margin_ratios(client_for(server), "a1", "lb", {counter("ST/HK/700")}));
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.data;
      EXPECT_TRUE(r->empty());
    } else {
      expect_unmarshal(r, c.reason);
    }
  }
  server_.on(std::string(ratio_path), HttpReply::json(R"({"code":402013,"message":"limited","data":null})"));
  auto refused = run(fetch_margin_ratios(client_, "a1", "lb", {counter("ST/HK/700")}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_http());
  EXPECT_EQ(refused.error().as_http().code, 402013);
}

TEST_F(MarginQuery, OutstandingIsRefusedOutsideTheTradingTerminalEdition) {
  // The fallback would answer any request with readable data, so the error together with a count
  // of zero shows that the refusal comes before anything is sent.
  server_.set_fallback([](const HttpRequest&) { return HttpReply::json(envelope(R"({"out_standing_map":{}})")); });
  auto r = run(fetch_outstanding(client_, std::optional<std::string>("a1"), "lb"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_other());
  EXPECT_EQ(r.error().as_other().code, http::ErrorCode::General);
  EXPECT_EQ(r.error().as_other().reason, "outstanding only support qrn for now");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace engine::components::portfolio::api
