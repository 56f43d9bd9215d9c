/*
 * Asks the back-end for an account's risk figures and returns them keyed by main currency. A call
 * first checks the channel against a list taken from the build settings and ends with an empty map
 * if it is listed. Otherwise it builds headers and body, waits for the answer, reads its data as
 * one AccountRiskAnswer and moves the records into the map. An error from the request or from
 * reading goes to the caller in place of a map, so an empty map is never a sign of failure.
 */
#include "engine/components/portfolio/api/risk_query.h"

#include "engine/components/portfolio/api/query_impl.h"
#include "engine/config/build_settings.h"

namespace engine::components::portfolio::api {

namespace {

constexpr std::string_view risk_path = "/v1/portfolio/rms_gateway/get_account_risk_info";

std::vector<std::string> gateway_less_channels() {
  std::vector<std::string> out;
  // Without the setting the list is the single channel "vexo_sg"; a setting that is present
  // replaces this default and does not add to it.
  std::string_view list = config::build_setting("risk_gateway_less_channels").value_or("vexo_sg");
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Blank items are dropped, so "a, ,b" gives "a" and "b", and an empty channel name can never
    // be listed.
    if (!item.empty()) out.emplace_back(item);
    // The last item has no comma after it; leaving here keeps npos + 1 from being used as a
    // length.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

util::json::Value risk_body(std::string_view account_channel, const std::vector<Currency>& currencies) {
  util::json::Array codes;
  codes.reserve(currencies.size());
  for (const auto& c : currencies) codes.emplace_back(markets::currency_name(c));
  util::json::Object body;
  body.push_back(util::json::Member{"account_channel", util::json::Value(account_channel)});
  body.push_back(util::json::Member{"main_currency", util::json::Value(std::move(codes))});
  return util::json::Value(std::move(body));
}

}  // namespace

bool is_risk_gateway_less_channel(std::string_view account_channel) {
  // Built on the first call and kept for the life of the process, so the setting is read and split
  // once.
  static const std::vector<std::string> channels = gateway_less_channels();
  for (const auto& c : channels)
    if (c == account_channel) return true;
  return false;
}

// The parameters are taken by value so that the coroutine owns them while it is suspended; the
// shared pointer keeps the client alive until the answer arrives.
http::AsyncResult<RiskInfoMap> fetch_risk_info(http::HttpClientPtr client, std::string account_channel,
                                                    std::vector<Currency> currencies, std::optional<std::string> aaid) {
  if (is_risk_gateway_less_channel(account_channel)) co_return RiskInfoMap{};
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  auto body = risk_body(account_channel, currencies);
  std::string path(risk_path);
  auto answer = co_await http::http_post(*client, std::move(path), std::move(body), options);
  auto list = detail::read_answer<AccountRiskAnswer>(answer, [](const util::json::Value& data) {
    return util::json::read_value<AccountRiskAnswer>(data);
  });
  // One unreadable record fails the whole answer; there is no partial map.
  if (!list) co_return std::unexpected(std::move(list.error()));
  RiskInfoMap out;
  out.reserve(list->account_risk_infos.size());
  for (auto& info : list->account_risk_infos) {
    // Copied out first, so the key does not refer into the record that the next line moves from.
    Currency key = info.main_currency;
    // Overwrites an earlier entry, where emplace would keep the first record of a currency.
    out.insert_or_assign(key, std::move(info));
  }
  co_return out;
}

}  // namespace engine::components::portfolio::api
