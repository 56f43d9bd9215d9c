// The asset distribution query: GET "/v2/portfolio/asset/distribution?account_channel=…&currency=…".
// The record returned always carries the currency asked for. The trading-terminal edition has no
// asset distribution: there the query fails at once with 40000 "qrn doesn't support asserts
// distribution" and sends nothing.
#pragma once

#include <optional>
#include <string>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/portfolio/api/asset_distribution.h"

namespace engine::components::portfolio::api {

namespace http = ::engine::api::http;

http::AsyncResult<AssetsDistribution> fetch_asset_distribution(http::HttpClientPtr client,
                                                                    std::string account_channel, Currency currency,
                                                                    std::optional<std::string> aaid);

}  // namespace engine::components::portfolio::api
