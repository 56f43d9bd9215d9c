// The portfolio detail of an account: the account overview ("/v5/portfolio/detail") and the fund
// and bond overview ("/v1/portfolio/fund_bond/general"), sent together.
//
// Every query sends "account-channel" (and sets the request's account channel) and, when an aaid
// is given (an empty one included), "x-target-aaid". Data that does not read is error 40003
// "fail to unmarshal json response: {}". The client is kept alive by the query; nothing is cached
// or retried here (the request pipeline renews tokens and retries).
#pragma once

#include <optional>
#include <string>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/fund_bond.h"

namespace engine::components::portfolio::api {

namespace http = ::engine::api::http;

using http::ApiError;
using http::AsyncResult;
using http::HttpClientPtr;
using http::Result;

// GET "/v5/portfolio/detail": the overview, or the request's error unchanged, or 40003 (null data
// included).
AsyncResult<AccountOverview> fetch_account_overview(HttpClientPtr client, std::string account_channel,
                                                    std::optional<std::string> aaid);

// GET "/v1/portfolio/fund_bond/general": null data is the empty record (a success).
AsyncResult<UTGenerals> fetch_ut_generals(HttpClientPtr client, std::string account_channel,
                                          std::optional<std::string> aaid);

struct PortfolioDetail {
  Result<AccountOverview> overview;
  std::optional<UTGenerals> ut_generals;  // absent on any failure of its query
};

// Both queries in flight at once on the caller's task; completes when both have. Never fails as a
// whole: the fund and bond overview's error is dropped silently.
boost::asio::awaitable<PortfolioDetail, boost::asio::any_io_executor> fetch_portfolio_detail(
    HttpClientPtr client, std::string account_channel, std::optional<std::string> aaid);

}  // namespace engine::components::portfolio::api
