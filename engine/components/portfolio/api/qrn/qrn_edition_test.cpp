// The trading-terminal edition, in a process of its own (the application description is set once
// per process): the asset distribution is refused before anything is sent.
#include <gtest/gtest.h>

#include "engine/components/portfolio/api/account_finance_query.h"
#include "engine/components/portfolio/api/asset_distribution_query.h"
#include "engine/components/portfolio/api/margin_query.h"
#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;
using markets::Currency;

// Derives from QueryTest for its server, client and run(), and changes only the application kind
// that the queries find when they start.
class QrnEdition : public QueryTest {
 public:
  // Hides the base fixture's static function of the same name, so gtest calls this one and the Pro
  // kind is not published. Without it the first test would take the ordinary path and reach the
  // server.
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1.0.0";
    info.kind = app::AppKind::Qrn;
    app::publish_app_info(std::move(info));
  }
};

TEST_F(QrnEdition, AssetDistributionFailsAtOnceAndSendsNothing) {
  // Answers any path with a success envelope, so a request that did go out would be recorded and
  // counted instead of failing for want of a route.
  server_.set_fallback([](const HttpRequest&) { return HttpReply::json(envelope("{}")); });
  auto r = run(fetch_asset_distribution(client_, "lb", Currency(Currency::Code::HKD), std::optional<std::string>("a1")));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_other());
  EXPECT_EQ(r.error().as_other().code, http::ErrorCode::General);
  EXPECT_EQ(r.error().as_other().reason, "qrn doesn't support asserts distribution");
  // Checked before the bundle runs, because the bundle may send its other queries to the same
  // server and the count would then prove nothing.
  EXPECT_EQ(server_.request_count(), 0u);

  // The same refusal has to show inside the bundle: its distribution member holds an error while
  // the bundle itself is still returned.
  auto bundle = run(fetch_account_finance_bundle(
      AccountFinanceBundleInputs{client_, "lb", std::nullopt, false, Currency(Currency::Code::HKD), {}}));
  EXPECT_FALSE(bundle.asset_distribution);
  // Compares paths and not a count, since requests for the bundle's other members are allowed
  // here.
  for (const auto& request : server_.requests()) EXPECT_NE(request.path(), "/v2/portfolio/asset/distribution");
}

TEST_F(QrnEdition, OutstandingSendsTheAccountInHeadersAndReturnsTheMapUnchanged) {
  // The two currencies differ on purpose: HKD gives all five keys, while USD has placeholder texts
  // and no debit_interest.
  server_.on("GET", "/portfolio/dawn/outstanding",
             HttpReply::json(envelope(R"({"out_standing_map":{"HKD":{"trade_0":"1.5","trade_1":"-2","trade_2":"0",)"
                                      R"("trade_n":"3","debit_interest":"0.25"},"USD":{"trade_0":"--","trade_1":"",)"
                                      R"("trade_2":"0","trade_n":"0"}}})")));
  auto r = run(fetch_outstanding(client_, std::optional<std::string>("a1"), "lb"));
  ASSERT_TRUE(r) << http::describe(r.error());
  ASSERT_EQ(r->size(), 2u);
  // The trade amounts are compared as the texts received, so "-2", and "--" below, come through
  // without being turned into numbers.
  EXPECT_EQ(r->at("HKD").trade_1, "-2");
  EXPECT_EQ(r->at("HKD").debit_interest.to_string(), "0.25");
  EXPECT_EQ(r->at("USD").trade_0, "--");
  // The key is absent from the USD entry, and an absent debit_interest reads as zero and not as an
  // error.
  EXPECT_TRUE(r->at("USD").debit_interest.is_zero());

  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.method, "GET");
  // The target is the whole request target, so equality also shows that no query string was added;
  // the account travels in the two headers below.
  EXPECT_EQ(request.target, "/portfolio/dawn/outstanding");
  EXPECT_EQ(request.header("x-target-aaid"), std::optional<std::string>("a1"));
  EXPECT_EQ(request.header("account-channel"), std::optional<std::string>("lb"));
}

TEST_F(QrnEdition, OutstandingWithoutAnAaidOrWithUnreadableData) {
  // The HKD entry is empty, so this answer cannot be read. The first call must succeed all the
  // same, which it can only do by not asking.
  server_.on("/portfolio/dawn/outstanding", HttpReply::json(envelope(R"({"out_standing_map":{"HKD":{}}})")));
  auto none = run(fetch_outstanding(client_, std::nullopt, "lb"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server_.request_count(), 0u);
  // The same route is now reached because an aaid is given; trade_0 is required, unlike
  // debit_interest.
  expect_unmarshal(run(fetch_outstanding(client_, std::optional<std::string>("a1"), "lb")),
                   "fail to unmarshal json response: missing field `trade_0`");
}

TEST_F(QrnEdition, MarginRatiosAndOutstandingTogetherEachKeepTheirOwnOutcome) {
  // One query is answered with a non-zero code and the other with an empty map, so a failure that
  // spread from one to the other would show.
  server_.on("POST", "/v1/app/risk/batch_account_stock_margin_ratio/query",
             HttpReply::json(R"({"code":402013,"message":"limited","data":null})"));
  server_.on("GET", "/portfolio/dawn/outstanding", HttpReply::json(envelope(R"({"out_standing_map":{}})")));
  auto both = run(fetch_margin_and_outstanding(client_, "a1", "lb", {*stock::parse_counter("ST/HK/700")}));
  ASSERT_FALSE(both.margin_ratios);
  // An answer with a non-zero code is an error of kind "http" carrying that code, not the "other"
  // kind of the refusal and reading errors above.
  EXPECT_EQ(both.margin_ratios.error().as_http().code, 402013);
  ASSERT_TRUE(both.outstanding);
  EXPECT_TRUE(both.outstanding->empty());
  // Both requests went out: the failed ratios did not keep the outstanding query from being sent.
  EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace engine::components::portfolio::api
