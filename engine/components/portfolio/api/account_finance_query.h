// The account finance queries and their bundle:
//   fetch_account_finance    GET "/v2/app/risk/account_finance/query" (account channel as option
//                            and header, "x-target-aaid" when an aaid is given)
//   fetch_trade_credit_info  GET "/v1/credit/trade_credit/query?aaid=…" ("x-target-aaid", then
//                            "account-channel" as headers only: the request's account channel,
//                            by which the pipeline keys trade tokens, stays unset)
//   fetch_cash_info          GET "/v4/portfolio/cash_info" (the same headers, "x-target-aaid" only
//                            when an aaid is given)
// Data that does not read is error 40003 "fail to unmarshal json response: {}".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/portfolio/api/account_finance.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"

namespace engine::components::portfolio::api {

namespace http = ::engine::api::http;

http::AsyncResult<AccountFinance> fetch_account_finance(http::HttpClientPtr client, std::string account_channel,
                                                             std::optional<std::string> aaid);
http::AsyncResult<TradeCreditInfo> fetch_trade_credit_info(http::HttpClientPtr client,
                                                                std::string account_channel, std::string aaid);
http::AsyncResult<CashInfo> fetch_cash_info(http::HttpClientPtr client, std::string account_channel,
                                                 std::optional<std::string> aaid);

struct AccountFinanceBundleInputs {
  http::HttpClientPtr client;
  std::string account_channel;
  std::optional<std::string> aaid;  // an empty text counts as given
  bool disable_cashes = false;      // no cash information and no asset distribution
  Currency currency;                // the asset distribution's currency
  std::vector<Currency> currencies;  // the risk query's main currencies, in the caller's order
};

struct AccountFinanceBundle {
  std::optional<AccountFinance> account_finance;       // absent on any failure
  std::optional<TradeCreditInfo> trade_credit;         // the empty record when no aaid is given
  std::optional<AssetsDistribution> asset_distribution;  // absent on failure or disable_cashes
  // The risk query's error, or one record of its answer: that of the first requested currency
  // the answer holds, else any; none for an empty answer.
  http::Result<std::optional<AccountRiskInfo>> risk;
  std::optional<CashInfo> cash_info;  // absent on failure or disable_cashes
};

// The five members run concurrently on the caller's task; completes when all have. Never fails
// as a whole; only the risk member keeps its error.
boost::asio::awaitable<AccountFinanceBundle, boost::asio::any_io_executor> fetch_account_finance_bundle(
    AccountFinanceBundleInputs inputs);

// The records that depend on a base currency, fetched again when it changes: the risk information
// of `currency` (its error kept, as in the bundle) and, unless `disable_cashes`, the asset
// distribution in it (absent on failure). Both in flight at once on the caller's task.
struct CurrencyRecordsFetch {
  http::Result<std::optional<AccountRiskInfo>> risk;
  std::optional<AssetsDistribution> asset_distribution;
};
boost::asio::awaitable<CurrencyRecordsFetch, boost::asio::any_io_executor> fetch_currency_records(
    http::HttpClientPtr client, std::string account_channel, std::optional<std::string> aaid, Currency currency,
    bool disable_cashes);

}  // namespace engine::components::portfolio::api
