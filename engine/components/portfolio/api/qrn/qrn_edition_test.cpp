// The trading-terminal edition, in a process of its own (the application description is set once
// per process): the asset distribution is refused before anything is sent.
#include <gtest/gtest.h>

#include "engine/components/portfolio/api/account_finance_query.h"
#include "engine/components/portfolio/api/asset_distribution_query.h"
#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;
using markets::Currency;

class QrnEdition : public QueryTest {
 public:
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1.0.0";
    info.kind = app::AppKind::Qrn;
    app::publish_app_info(std::move(info));
  }
};

TEST_F(QrnEdition, AssetDistributionFailsAtOnceAndSendsNothing) {
  server_.set_fallback([](const HttpRequest&) { return HttpReply::json(envelope("{}")); });
  auto r = run(fetch_asset_distribution(client_, "lb", Currency(Currency::Code::HKD), std::optional<std::string>("a1")));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_other());
  EXPECT_EQ(r.error().as_other().code, http::ErrorCode::General);
  EXPECT_EQ(r.error().as_other().reason, "qrn doesn't support asserts distribution");
  EXPECT_EQ(server_.request_count(), 0u);

  auto bundle = run(fetch_account_finance_bundle(
      AccountFinanceBundleInputs{client_, "lb", std::nullopt, false, Currency(Currency::Code::HKD), {}}));
  EXPECT_FALSE(bundle.asset_distribution);
  for (const auto& request : server_.requests()) EXPECT_NE(request.path(), "/v2/portfolio/asset/distribution");
}

}  // namespace
}  // namespace engine::components::portfolio::api
