// The two queries of the trading-terminal edition that only the portfolio run makes:
// - the margin ratios of the account's held securities: POST
//   "/v1/app/risk/batch_account_stock_margin_ratio/query" with {"aaid", "account_channel",
//   "counter_ids"} (members in that order, ids in list order, duplicates kept), keyed by counter
//   (the later of two entries for one counter wins); an empty list sends nothing;
// - the outstanding amounts per currency: GET "/portfolio/dawn/outstanding" with "x-target-aaid"
//   and "account-channel"; refused outside that edition, empty without an aaid.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/portfolio/api/margin.h"

namespace engine::components::portfolio::api {

namespace http = ::engine::api::http;

using MarginRatioMap = std::unordered_map<Counter, MarginRatio>;

http::AsyncResult<MarginRatioMap> fetch_margin_ratios(http::HttpClientPtr client, std::string aaid,
                                                      std::string account_channel, std::vector<Counter> counters);

http::AsyncResult<OutstandingMap> fetch_outstanding(http::HttpClientPtr client, std::optional<std::string> aaid,
                                                    std::string account_channel);

struct MarginAndOutstanding {
  http::Result<MarginRatioMap> margin_ratios;
  http::Result<OutstandingMap> outstanding;
};

// Both queries in flight at once on the caller's task; completes when both have.
boost::asio::awaitable<MarginAndOutstanding, boost::asio::any_io_executor> fetch_margin_and_outstanding(
    http::HttpClientPtr client, std::string aaid, std::string account_channel, std::vector<Counter> counters);

}  // namespace engine::components::portfolio::api
