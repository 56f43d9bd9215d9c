/*
 * Queries the account's finance, trade credit and cash data over HTTP and gathers such answers,
 * with risk and asset distribution, into bundles. A single query builds its request options,
 * awaits the GET and hands the answer to detail::read_answer with the reader of its record. The
 * bundle functions wrap queries in optional_of or risk_member, which turn an error result into a
 * plain value, so one failure leaves the other members intact. A member that is switched off is
 * filled by ready, without a request.
 */
#include "engine/components/portfolio/api/account_finance_query.h"

#include "engine/components/portfolio/api/asset_distribution_query.h"
#include "engine/components/portfolio/api/query_impl.h"
#include "engine/components/portfolio/api/risk_query.h"

namespace engine::components::portfolio::api {

namespace {

constexpr std::string_view finance_path = "/v2/app/risk/account_finance/query";
constexpr std::string_view trade_credit_path = "/v1/credit/trade_credit/query";
constexpr std::string_view cash_info_path = "/v4/portfolio/cash_info";

using http::Result;

// Headers only, in this order: "x-target-aaid" when given, then "account-channel".
http::RequestOptions header_only_options(std::string_view account_channel, const std::optional<std::string>& aaid) {
  http::RequestOptions options = http::clone_request_options();
  // An empty aaid still adds the header, with an empty value; nullopt alone leaves it out.
  if (aaid) options = http::with_headers(std::move(options), {{"x-target-aaid", *aaid}});
  return http::with_headers(std::move(options), {{"account-channel", account_channel}});
}

// Discards the error and keeps success or absence. The query is owned by this coroutine because
// awaiting it consumes it.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(http::AsyncResult<T> query) {
  auto r = co_await std::move(query);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Has the same return type as optional_of, so both can be branches of one conditional expression.
template <class T>
boost::asio::awaitable<std::optional<T>> ready(std::optional<T> value) {
  co_return value;
}

// The currencies are taken by value because they are read after the query has answered, when a
// reference into the caller might no longer hold.
boost::asio::awaitable<Result<std::optional<AccountRiskInfo>>> risk_member(http::AsyncResult<RiskInfoMap> query,
                                                                          std::vector<Currency> currencies) {
  auto r = co_await std::move(query);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Guards the last return, as begin() of an empty map must not be dereferenced. An answer without
  // records is a success without a value, not an error.
  if (r->empty()) co_return std::optional<AccountRiskInfo>();
  // The caller's order decides, not the map's: with USD asked for and HKD and USD answered, USD is
  // returned.
  for (const auto& c : currencies) {
    auto it = r->find(c);
    if (it != r->end()) co_return std::optional<AccountRiskInfo>(std::move(it->second));
  }
  // Asking for SGD when HKD and USD came back ends here, so a caller that needs a certain currency
  // has to check main_currency.
  co_return std::optional<AccountRiskInfo>(std::move(r->begin()->second));
}

}  // namespace

http::AsyncResult<AccountFinance> fetch_account_finance(http::HttpClientPtr client, std::string account_channel,
                                                             std::optional<std::string> aaid) {
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  std::string path(finance_path);
  auto answer = co_await http::http_get(*client, std::move(path), util::json::Value(), options);
  co_return detail::read_answer<AccountFinance>(answer, read_account_finance);
}

http::AsyncResult<TradeCreditInfo> fetch_trade_credit_info(http::HttpClientPtr client,
                                                                std::string account_channel, std::string aaid) {
  const auto options = header_only_options(account_channel, aaid);
  util::json::Object params;
  // The aaid travels both as this query parameter and as a header, taken from the same argument.
  params.push_back(util::json::Member{"aaid", util::json::Value(aaid)});
  util::json::Value query(std::move(params));
  std::string path(trade_credit_path);
  auto answer = co_await http::http_get(*client, std::move(path), std::move(query), options);
  co_return detail::read_answer<TradeCreditInfo>(answer, read_trade_credit_info);
}

http::AsyncResult<CashInfo> fetch_cash_info(http::HttpClientPtr client, std::string account_channel,
                                                 std::optional<std::string> aaid) {
  const auto options = header_only_options(account_channel, aaid);
  std::string path(cash_info_path);
  auto answer = co_await http::http_get(*client, std::move(path), util::json::Value(), options);
  co_return detail::read_answer<CashInfo>(answer, read_cash_info);
}

boost::asio::awaitable<AccountFinanceBundle, boost::asio::any_io_executor> fetch_account_finance_bundle(
    AccountFinanceBundleInputs inputs) {
  const auto& client = inputs.client;
  const auto& channel = inputs.account_channel;
  const auto& aaid = inputs.aaid;

  // Building these awaitables sends nothing yet: an asio coroutine starts when it is awaited, so
  // the requests go out within join_all. Awaiting them one by one here would run them in sequence.
  auto finance = optional_of(fetch_account_finance(client, channel, aaid));
  // Without an aaid a default record counts as success, so an absent trade_credit means that a
  // request was made and failed.
  auto trade_credit = aaid ? optional_of(fetch_trade_credit_info(client, channel, *aaid))
                           : ready(std::optional<TradeCreditInfo>(TradeCreditInfo{}));
  auto distribution = inputs.disable_cashes
                          ? ready(std::optional<AssetsDistribution>())
                          : optional_of(fetch_asset_distribution(client, channel, inputs.currency, aaid));
  auto risk = risk_member(fetch_risk_info(client, channel, inputs.currencies, aaid), inputs.currencies);
  auto cash = inputs.disable_cashes ? ready(std::optional<CashInfo>()) : optional_of(fetch_cash_info(client, channel, aaid));

  // Names are matched to results by position and have to follow the order of the arguments.
  auto [finance_result, credit_result, distribution_result, risk_result, cash_result] = co_await detail::join_all(
      std::move(finance), std::move(trade_credit), std::move(distribution), std::move(risk), std::move(cash));
  AccountFinanceBundle out;
  out.account_finance = std::move(finance_result);
  out.trade_credit = std::move(credit_result);
  out.asset_distribution = std::move(distribution_result);
  out.risk = std::move(risk_result);
  out.cash_info = std::move(cash_result);
  co_return out;
}

boost::asio::awaitable<CurrencyRecordsFetch, boost::asio::any_io_executor> fetch_currency_records(
    http::HttpClientPtr client, std::string account_channel, std::optional<std::string> aaid, Currency currency,
    bool disable_cashes) {
  // A list of one, so the currency requested is also the one risk_member looks up first.
  std::vector<Currency> currencies{currency};
  auto risk = risk_member(fetch_risk_info(client, account_channel, currencies, aaid), currencies);
  auto distribution = disable_cashes
                          ? ready(std::optional<AssetsDistribution>())
                          : optional_of(fetch_asset_distribution(client, account_channel, currency, aaid));
  auto [risk_result, distribution_result] = co_await detail::join_all(std::move(risk), std::move(distribution));
  CurrencyRecordsFetch out;
  out.risk = std::move(risk_result);
  out.asset_distribution = std::move(distribution_result);
  co_return out;
}

}  // namespace engine::components::portfolio::api
