/*
 * Exercises the joined portfolio fetch and its two queries against a local test server. The tests
 * establish that both requests overlap, carry the same account headers, and fail independently: an
 * overview error reaches the caller with its code, while a fund and bond failure shows only as an
 * absent value. Replies wrap the two sample records below, some of them altered to break one
 * member at a time.
 */
#include "engine/components/portfolio/api/portfolio_detail_query.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/query_test_support.h"
#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;

// A complete overview record with account number A1. One case below removes stockhold from it to
// show that the member is required.
constexpr std::string_view overview_data = R"({"account_channel": "lb", "stockhold": {}, "account": {
  "account_no": "A1", "available_cash": "1", "channel_currency": "HKD", "credit_limit": "0",
  "credit_limit_update_time": 0, "f_indicator": false, "initial_margin": "0", "interest_update_time": 0,
  "maintenance_margin": "0", "margin_call": "0", "margin_within_day": "0", "max_purchase": "0", "t_times": 0,
  "today_pl": "0", "cash_balance": []}})";

// Holds only fund_list, so reading it also shows that bond_list may be left out.
constexpr std::string_view ut_data = R"({"fund_list": {"list": [], "pending_buy_orders": "1",
  "recent_trading_day": "", "sold_pending_credit_orders": ""}})";

class PortfolioDetailQuery : public QueryTest {};

TEST_F(PortfolioDetailQuery, BothRequestsAreInFlightAtOnceWithTheSameHeaders) {
  // Proves the overlap without timing. The head of the overview reply is held until the gate
  // opens, and only the arrival of the fund and bond request opens it. If the second request
  // waited for the first to finish, the gate would stay shut and the run could not complete.
  Gate second_arrived;
  server_.on("GET", "/v5/portfolio/detail", [&](const HttpRequest&) {
    HttpReply reply = HttpReply::json(envelope(overview_data));
    reply.hold_head = second_arrived;
    return reply;
  });
  server_.on("GET", "/v1/portfolio/fund_bond/general", [&](const HttpRequest&) {
    second_arrived.open();
    return HttpReply::json(envelope(ut_data));
  });
  auto detail = run(fetch_portfolio_detail(client_, "lb", std::optional<std::string>("a1")));
  ASSERT_TRUE(detail.overview) << http::describe(detail.overview.error());
  EXPECT_EQ(detail.overview->account.account_no, "A1");
  ASSERT_TRUE(detail.ut_generals);
  EXPECT_EQ(detail.ut_generals->fund_list.pending_buy_orders, "1");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query(), "");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("account-channel"), std::optional<std::string>("lb"));
    EXPECT_EQ(r.header("x-target-aaid"), std::optional<std::string>("a1"));
    // The value check above would not show a duplicate, so the number of occurrences is checked as
    // well.
    EXPECT_EQ(r.header_count("account-channel"), 1u);
  }
}

// No aaid means no header at all, while an empty aaid still sends the header with an empty value.
// Both requests of a fetch must agree on this.
TEST_F(PortfolioDetailQuery, TheTargetAccountHeaderFollowsTheAaid) {
  server_.on("/v5/portfolio/detail", HttpReply::json(envelope(overview_data)));
  server_.on("/v1/portfolio/fund_bond/general", HttpReply::json(envelope("null")));
  const struct {
    std::optional<std::string> aaid;
    std::optional<std::string> header;
  } cases[] = {{std::nullopt, std::nullopt}, {"", ""}, {"a1", "a1"}};
  for (const auto& c : cases) {
    // The server is shared by the cases and its request log keeps growing, so each case looks only
    // at the two entries added after this count: indexes 0 and 1 for the first case, 2 and 3 for
    // the second, 4 and 5 for the third.
    const std::size_t before = server_.request_count();
    auto detail = run(fetch_portfolio_detail(client_, "lb", c.aaid));
    ASSERT_TRUE(detail.overview);
    ASSERT_TRUE(detail.ut_generals);  // null data: the empty record, present
    EXPECT_EQ(*detail.ut_generals, UTGenerals{});
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("x-target-aaid"), c.header) << c.aaid.value_or("(none)");
      EXPECT_EQ(requests[i].header("account-channel"), std::optional<std::string>("lb"));
    }
  }
}

// Breaks one query at a time while the other still answers with readable data. An overview with
// null data or without stockhold yields an unmarshal error beside a present fund and bond record.
// A back-end code, a bond holding without its keys, or a null fund_list makes the fund and bond
// record absent and leaves the overview readable. Null is therefore accepted for the whole data
// but not for a group inside it.
TEST_F(PortfolioDetailQuery, FailuresOfEachMember) {
  const struct {
    const char* name;
    HttpReply overview;
    HttpReply ut;
    std::string overview_error;  // empty: the overview reads
    bool ut_present;
  } cases[] = {
      {"overview null data", HttpReply::json(envelope("null")), HttpReply::json(envelope("{}")),
       "fail to unmarshal json response: invalid type: null, expected struct AccountOverview", true},
      {"overview without stockhold",
       HttpReply::json(envelope(util::json::to_text(with_key(parsed(overview_data), "stockhold", std::nullopt)))),
       HttpReply::json(envelope(ut_data)), "fail to unmarshal json response: missing field `stockhold`", true},
      {"fund and bond back-end code", HttpReply::json(envelope(overview_data)),
       HttpReply::json(R"({"code":500100,"message":"busy","data":null})"), "", false},
      {"fund and bond holding lacks a key", HttpReply::json(envelope(overview_data)),
       HttpReply::json(envelope(R"({"bond_list": {"list": [{}], "pending_buy_orders": "", "recent_trading_day": "",
                                   "sold_pending_credit_orders": ""}})")),
       "", false},
      {"fund and bond null group", HttpReply::json(envelope(overview_data)),
       HttpReply::json(envelope(R"({"fund_list": null})")), "", false},
  };
  for (const auto& c : cases) {
    // Each case registers its own pair of replies on a new server, with a client made for that
    // server.
    HttpServer server(HttpServer::https());
    server.on("/v5/portfolio/detail", c.overview);
    server.on("/v1/portfolio/fund_bond/general", c.ut);
    auto client = client_for(server);
    auto detail = run(fetch_portfolio_detail(client, "lb", std::nullopt));
    if (c.overview_error.empty()) {
      EXPECT_TRUE(detail.overview) << c.name;
    } else {
      ASSERT_FALSE(detail.overview) << c.name;
      ASSERT_TRUE(detail.overview.error().is_other()) << c.name;
      EXPECT_EQ(detail.overview.error().as_other().code, http::ErrorCode::Unmarshal) << c.name;
      EXPECT_EQ(detail.overview.error().as_other().reason, c.overview_error) << c.name;
    }
    EXPECT_EQ(detail.ut_generals.has_value(), c.ut_present) << c.name;
  }
}

// The refusal arrives in a reply with status 200, so the error must come from the code inside the
// body. The fund and bond query fails as well, with status 503, and its error must not replace or
// hide the overview's.
TEST_F(PortfolioDetailQuery, TheOverviewErrorReachesTheCallerUnchanged) {
  server_.on("/v5/portfolio/detail", HttpReply::json(R"({"code":401004,"message":"no","data":null})", 200));
  server_.on("/v1/portfolio/fund_bond/general", HttpReply::text("down", 503));
  auto detail = run(fetch_portfolio_detail(client_, "lb", std::nullopt));
  ASSERT_FALSE(detail.overview);
  ASSERT_TRUE(detail.overview.error().is_http());
  EXPECT_EQ(detail.overview.error().as_http().code, 401004);
  EXPECT_FALSE(detail.ut_generals);
  EXPECT_EQ(server_.request_count(), 2u);  // both sent although the first failed
}

// Header values with line breaks must make the query fail before a request leaves. The aaid
// carries a carriage return and line feed, and the account channel in the second call ends in a
// line feed; the server's count stays at zero for both.
TEST_F(PortfolioDetailQuery, AHostileAaidNeverReachesTheWire) {
  auto overview = run(fetch_account_overview(client_, "lb", std::optional<std::string>("a1\r\nx-evil: 1")));
  ASSERT_FALSE(overview);
  ASSERT_TRUE(overview.error().is_other());
  EXPECT_EQ(overview.error().as_other().code, http::ErrorCode::SendingRequest);
  auto ut = run(fetch_ut_generals(client_, "lb\n", std::nullopt));
  EXPECT_FALSE(ut);
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace engine::components::portfolio::api
