/*
 * Runs the account risk query against a local HTTPS server and checks both what is sent and what
 * is made of the answer. The first test reads back the recorded requests to compare body and
 * headers, and the second relies on the request count to tell an answer from the server apart from
 * one given without asking. The last goes through answers that cannot be read, each with a server
 * of its own. The risk helper builds the records, so a case varies only the status, currency and
 * total.
 */
#include "engine/components/portfolio/api/risk_query.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;
using markets::Currency;

constexpr std::string_view path = "/v1/portfolio/rms_gateway/get_account_risk_info";

// A complete record as JSON text. The status is a bare number and may be out of range on purpose;
// fm_margin is the "--" placeholder in each record.
std::string risk(int status, std::string_view currency, std::string_view total = "1") {
  return R"({"account_risk_status": )" + std::to_string(status) + R"(, "total_asset": ")" + std::string(total) +
         R"(", "im_margin": "1", "mm_margin": "1", "fm_margin": "--", "warning_val": "1", "available_buy_limit": "0",
         "max_buy_limit": "1", "main_currency": ")" + std::string(currency) + "\"}";
}

class RiskQuery : public QueryTest {};

const Currency hkd{Currency::Code::HKD};
const Currency usd{Currency::Code::USD};

TEST_F(RiskQuery, PostsTheChannelAndCurrenciesAndKeysTheAnswerByCurrency) {
  // Three records for two currencies: the totals 5 and 7 differ so that the test can tell which
  // USD record was kept.
  server_.on("POST", std::string(path),
             HttpReply::json(envelope(R"({"account_risk_infos": [)" + risk(0, "HKD") + ", " + risk(1, "USD", "5") +
                                      ", " + risk(3, "USD", "7") + "]}")));
  // The aaid is present but empty, which is not the same as none: the header must still be sent,
  // with an empty value.
  auto r = run(fetch_risk_info(client_, "lb", {hkd, usd}, std::optional<std::string>("")));
  ASSERT_TRUE(r) << http::describe(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(usd).total_asset.to_string(), "7");  // the last record of a currency wins
  EXPECT_EQ(r->at(usd).account_risk_status, RiskLevel::Danger);
  // The "--" placeholder reads as no value, not as zero and not as an error.
  EXPECT_FALSE(r->at(hkd).fm_margin);

  // Only the request matters here: no currencies and no aaid must give an empty array in the body
  // and no header at all.
  auto empty_list = run(fetch_risk_info(client_, "lb", {}, std::nullopt));
  ASSERT_EQ(server_.request_count(), 2u);
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"account_channel":"lb","main_currency":["HKD","USD"]})");
  EXPECT_EQ(requests[0].header("account-channel"), std::optional<std::string>("lb"));
  EXPECT_EQ(requests[0].header("x-target-aaid"), std::optional<std::string>(""));
  EXPECT_EQ(requests[1].body, R"({"account_channel":"lb","main_currency":[]})");
  EXPECT_FALSE(requests[1].header("x-target-aaid"));
}

TEST_F(RiskQuery, PartnerChannelsWithoutARiskGatewaySendNothing) {
  // The server's answer is an empty list, so a request that was sent would also yield an empty
  // map; only the count below shows the difference.
  server_.on("POST", std::string(path), HttpReply::json(envelope(R"({"account_risk_infos": []})")));
  // Only "vexo_sg" is covered by the default in the code. The four partner names pass only if the
  // build setting lists them.
  for (auto channel : {"vexo_sg", "partner_a_live", "partner_a_test", "partner_b_live", "partner_b_test"}) {
    auto r = run(fetch_risk_info(client_, channel, {hkd}, std::optional<std::string>("a1")));
    ASSERT_TRUE(r) << channel;
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(server_.request_count(), 0u);
  auto cased = run(fetch_risk_info(client_, "VEXO_SG", {hkd}, std::nullopt));
  ASSERT_TRUE(cased);
  EXPECT_TRUE(cased->empty());
  EXPECT_EQ(server_.request_count(), 1u);  // compared exactly: this one is sent
}

TEST_F(RiskQuery, UnreadableDataIsError40003) {
  // The reasons are complete messages, so a change in the record reader's wording shows here too.
  // In the last row a good record is followed by an empty one, and the whole answer is refused.
  const struct {
    std::string data;
    std::string reason;  // empty: reads
  } cases[] = {
      {R"({"account_risk_infos": []})", ""},
      {"null", "fail to unmarshal json response: invalid type: null, expected struct Response"},
      {"{}", "fail to unmarshal json response: missing field `account_risk_infos`"},
      {R"({"account_risk_infos": [)" + risk(4, "HKD") + "]}", "fail to unmarshal json response: unknown risk level: 4"},
      {R"({"account_risk_infos": [)" + risk(1, "HKD") + ", {}]}",
       "fail to unmarshal json response: missing field `account_risk_status`"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so that no route set for an earlier row can answer this one.
    HttpServer server(HttpServer::https());
    server.on(std::string(path), HttpReply::json(envelope(c.data)));
    auto client = client_for(server);
    auto r = run(fetch_risk_info(client, "lb", {hkd}, std::nullopt));
    // The row that reads is there to show that an empty list is a valid answer, unlike null or a
    // missing key.
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.data;
      continue;
    }
    expect_unmarshal(r, c.reason);
  }
}

}  // namespace
}  // namespace engine::components::portfolio::api
