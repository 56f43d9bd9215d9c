/*
 * Fetches margin ratios and outstanding amounts, either one at a time or together. Each query
 * builds its request, awaits the client, reads the answer record from the reply and passes an
 * error on as it came; the ratios are then regrouped from a list into a map. The combined fetch
 * joins both queries and keeps their results apart, so a failure of one leaves the other usable.
 */
#include "engine/components/portfolio/api/margin_query.h"

#include "engine/app/app_info.h"
#include "engine/components/portfolio/api/query_impl.h"

namespace engine::components::portfolio::api {

namespace {

constexpr std::string_view margin_ratio_path = "/v1/app/risk/batch_account_stock_margin_ratio/query";
constexpr std::string_view outstanding_path = "/portfolio/dawn/outstanding";

// The object is filled by appending members, so the order of the push_back calls is the order in
// the body text; the tests compare that text exactly.
util::json::Value margin_ratio_body(const std::string& aaid, const std::string& account_channel,
                                    const std::vector<Counter>& counters) {
  util::json::Array ids;
  ids.reserve(counters.size());
  for (const auto& c : counters) ids.emplace_back(std::string(c.text()));
  util::json::Object body;
  body.push_back(util::json::Member{"aaid", util::json::Value(aaid)});
  body.push_back(util::json::Member{"account_channel", util::json::Value(account_channel)});
  body.push_back(util::json::Member{"counter_ids", util::json::Value(std::move(ids))});
  return util::json::Value(std::move(body));
}

}  // namespace

http::AsyncResult<MarginRatioMap> fetch_margin_ratios(http::HttpClientPtr client, std::string aaid,
                                                      std::string account_channel, std::vector<Counter> counters) {
  // The answer is known without a request here: no counters give an empty map, which is a success
  // and not an error.
  if (counters.empty()) co_return MarginRatioMap{};
  auto body = margin_ratio_body(aaid, account_channel, counters);
  std::string path(margin_ratio_path);
  // This query carries the account in its body only: no per-request headers.
  auto answer = co_await http::http_post(*client, std::move(path), std::move(body), http::default_request_options());
  auto list = detail::read_answer<MarginRatioAnswer>(
      answer, [](const util::json::Value& data) { return util::json::read_value<MarginRatioAnswer>(data); });
  if (!list) co_return std::unexpected(std::move(list.error()));
  MarginRatioMap out;
  out.reserve(list->margin_ratios.size());
  for (auto& ratio : list->margin_ratios) {
    // The key is copied out before the record is moved, because the move also takes the record's
    // own counter_id.
    Counter key = ratio.counter_id;
    out.insert_or_assign(std::move(key), std::move(ratio));
  }
  co_return out;
}

http::AsyncResult<OutstandingMap> fetch_outstanding(http::HttpClientPtr client, std::optional<std::string> aaid,
                                                    std::string account_channel) {
  // The edition is checked before the aaid, so outside this edition a call without an aaid is an
  // error too, not an empty map.
  if (!app::is_qrn_edition())
    co_return std::unexpected(detail::general_error_from_display("outstanding only support qrn for now"));
  if (!aaid) co_return OutstandingMap{};
  const auto options = detail::portfolio_request_options(account_channel, aaid);
  std::string path(outstanding_path);
  auto answer = co_await http::http_get(*client, std::move(path), util::json::Value(), options);
  auto record = detail::read_answer<OutstandingAnswer>(
      answer, [](const util::json::Value& data) { return util::json::read_value<OutstandingAnswer>(data); });
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return std::move(record->out_standing_map);
}

boost::asio::awaitable<MarginAndOutstanding, boost::asio::any_io_executor> fetch_margin_and_outstanding(
    http::HttpClientPtr client, std::string aaid, std::string account_channel, std::vector<Counter> counters) {
  // Only the ratio query needs the counters, so they are moved into it; the client, aaid and
  // channel go to both and are copied.
  auto ratios = fetch_margin_ratios(client, aaid, account_channel, std::move(counters));
  auto outstanding = fetch_outstanding(client, std::optional<std::string>(aaid), account_channel);
  auto [ratio_result, outstanding_result] = co_await detail::join_all(std::move(ratios), std::move(outstanding));
  MarginAndOutstanding out;
  out.margin_ratios = std::move(ratio_result);
  out.outstanding = std::move(outstanding_result);
  co_return out;
}

}  // namespace engine::components::portfolio::api
