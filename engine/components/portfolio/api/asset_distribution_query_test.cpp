/*
 * Runs fetch_asset_distribution against a test server and checks both directions: the request that
 * goes out and the result or error that comes back. The first test makes two calls through the
 * fixture's client_ and reads the recorded requests by position, so the order of its calls
 * matters. The second gives each bad payload its own server and client and compares the reader's
 * message through expect_unmarshal.
 */
#include "engine/components/portfolio/api/asset_distribution_query.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;
using markets::Currency;

class AssetDistributionQuery : public QueryTest {};

// USD is neither of the currencies asked for below, so a result that took its currency from the
// answer would fail the test.
constexpr std::string_view data = R"({"currency": "USD", "currency_chart": [], "last_update_at": "17",
  "pie_chart": [{"amount": "", "color": "#fff", "name": "a", "pre": "1%"}]})";

TEST_F(AssetDistributionQuery, AsksWithChannelAndCurrencyAndAnswersInTheCurrencyAsked) {
  server_.on("GET", "/v2/portfolio/asset/distribution", HttpReply::json(envelope(data)));
  const Currency hkd{Currency::Code::HKD};
  auto r = run(fetch_asset_distribution(client_, "lb&x", hkd, std::optional<std::string>("a1")));
  ASSERT_TRUE(r) << http::describe(r.error());
  EXPECT_EQ(r->currency, hkd);
  EXPECT_EQ(r->last_update_at, 17);
  EXPECT_TRUE(r->pie_chart[0].amount.is_zero());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The ampersand has to be escaped as %26, or it would end the channel and start a new parameter;
  // the header carries the same channel unescaped.
  EXPECT_EQ(requests[0].target, "/v2/portfolio/asset/distribution?account_channel=lb%26x&currency=HKD");
  EXPECT_EQ(requests[0].header("account-channel"), std::optional<std::string>("lb&x"));
  EXPECT_EQ(requests[0].header("x-target-aaid"), std::optional<std::string>("a1"));

  auto none = run(fetch_asset_distribution(client_, "lb", Currency::other("XYZ"), std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->currency, Currency::other("XYZ"));
  // Index 1 is the second call; no account id was passed, so the header must be absent, not empty.
  EXPECT_FALSE(server_.requests()[1].header("x-target-aaid"));
  EXPECT_EQ(server_.requests()[1].query(), "account_channel=lb&currency=XYZ");
}

TEST_F(AssetDistributionQuery, UnreadableDataIsError40003) {
  const struct {
    std::string data;
    // The answer's currency is still type-checked although the result carries the one asked for.
    std::string reason;
  } cases[] = {
      {"null", "fail to unmarshal json response: invalid type: null, expected struct AssetsDistribution"},
      {R"({"currency": 1, "currency_chart": [], "last_update_at": 1, "pie_chart": []})",
       "fail to unmarshal json response: invalid type: integer `1`, expected a string"},
      {R"({"currency_chart": [{"amount": "1", "name": "a", "pre": "b"}], "last_update_at": 1, "pie_chart": []})",
       "fail to unmarshal json response: missing field `color`"},
  };
  for (const auto& c : cases) {
    HttpServer server(HttpServer::https());
    server.on("/v2/portfolio/asset/distribution", HttpReply::json(envelope(c.data)));
    auto client = client_for(server);
    auto r = run(fetch_asset_distribution(client, "lb", Currency(Currency::Code::HKD), std::nullopt));
    expect_unmarshal(r, c.reason);
  }
}

}  // namespace
}  // namespace engine::components::portfolio::api
