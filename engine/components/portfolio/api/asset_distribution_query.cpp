/*
 * Runs the asset distribution query as a coroutine: it refuses the edition without this feature,
 * builds the request, awaits the answer and decodes it with read_assets_distribution. Failures
 * come back as the error of the result.
 */
#include "engine/components/portfolio/api/asset_distribution_query.h"

#include "engine/app/app_info.h"
#include "engine/components/portfolio/api/query_impl.h"

namespace engine::components::portfolio::api {

namespace {
constexpr std::string_view distribution_path = "/v2/portfolio/asset/distribution";
}  // namespace

// The parameters are taken by value because the coroutine keeps its own copies while it is
// suspended; references could outlive the caller's objects.
http::AsyncResult<AssetsDistribution> fetch_asset_distribution(http::HttpClientPtr client,
                                                                    std::string account_channel, Currency currency,
                                                                    std::optional<std::string> aaid) {
  // The text is the back-end contract's own wording, misspelling included.
  if (app::is_qrn_edition())
    co_return std::unexpected(detail::general_error_from_display("qrn doesn't support asserts distribution"));
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  util::json::Object params;
  params.push_back(util::json::Member{"account_channel", util::json::Value(account_channel)});
  params.push_back(util::json::Member{"currency", util::json::Value(markets::currency_name(currency))});
  util::json::Value query(std::move(params));
  std::string path(distribution_path);
  auto answer = co_await http::http_get(*client, std::move(path), std::move(query), options);
  auto record = detail::read_answer<AssetsDistribution>(answer, read_assets_distribution);
  // Replaces whatever currency was decoded, including the "--" left by an absent key. A failed
  // read has no record to change and is returned as it is.
  if (record) record->currency = currency;
  co_return record;
}

}  // namespace engine::components::portfolio::api
