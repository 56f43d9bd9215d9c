// The account risk query: POST "/v1/portfolio/rms_gateway/get_account_risk_info" with
// {"account_channel": …, "main_currency": [codes…]} (keys in that order), answered as a map from
// main currency to its record (the last record of a currency wins). Partner channels without a
// risk gateway (the build setting "risk_gateway_less_channels", compared exactly) get an empty map
// and nothing is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/portfolio/api/account_risk.h"

namespace engine::components::portfolio::api {

namespace http = ::engine::api::http;

using RiskInfoMap = std::unordered_map<Currency, AccountRiskInfo>;

// True for a partner channel without a risk gateway.
bool is_risk_gateway_less_channel(std::string_view account_channel);

http::AsyncResult<RiskInfoMap> fetch_risk_info(http::HttpClientPtr client, std::string account_channel,
                                                    std::vector<Currency> currencies, std::optional<std::string> aaid);

}  // namespace engine::components::portfolio::api
