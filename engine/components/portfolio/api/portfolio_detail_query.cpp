/*
 * Fetches the account overview and the fund and bond overview with the same account headers,
 * singly or joined. The two differ in how they treat null data and failure: the overview's result
 * is handed on complete with its error, while the other one is reduced to a value or nothing.
 */
#include "engine/components/portfolio/api/portfolio_detail_query.h"

#include "engine/components/portfolio/api/query_impl.h"

namespace engine::components::portfolio::api {

namespace {
constexpr std::string_view overview_path = "/v5/portfolio/detail";
constexpr std::string_view ut_generals_path = "/v1/portfolio/fund_bond/general";
}  // namespace

AsyncResult<AccountOverview> fetch_account_overview(HttpClientPtr client, std::string account_channel,
                                                    std::optional<std::string> aaid) {
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  std::string path(overview_path);
  auto answer = co_await http::http_get(*client, std::move(path), util::json::Value(), options);
  // Null data goes to the reader like any other value and comes back as an error, unlike in the
  // fund and bond query.
  co_return detail::read_answer<AccountOverview>(answer, read_account_overview);
}

AsyncResult<UTGenerals> fetch_ut_generals(HttpClientPtr client, std::string account_channel,
                                          std::optional<std::string> aaid) {
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  std::string path(ut_generals_path);
  auto answer = co_await http::http_get(*client, std::move(path), util::json::Value(), options);
  co_return detail::read_answer<UTGenerals>(answer, [](const util::json::Value& data) {
    // Null is caught before the reader sees it. The return type is spelled out because both
    // returns of the lambda must deduce the same type.
    if (data.is_null()) return std::expected<UTGenerals, std::string>(UTGenerals{});
    return read_ut_generals(data);
  });
}

boost::asio::awaitable<PortfolioDetail, boost::asio::any_io_executor> fetch_portfolio_detail(
    HttpClientPtr client, std::string account_channel, std::optional<std::string> aaid) {
  auto overview = fetch_account_overview(client, account_channel, aaid);
  auto ut_generals = fetch_ut_generals(client, account_channel, aaid);
  auto [overview_result, ut_result] = co_await detail::join_all(std::move(overview), std::move(ut_generals));
  PortfolioDetail out;
  out.overview = std::move(overview_result);
  // Left unset on failure, so a caller can tell a failed query from an account with an empty
  // record.
  if (ut_result) out.ut_generals = std::move(*ut_result);
  co_return out;
}

}  // namespace engine::components::portfolio::api
