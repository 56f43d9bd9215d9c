/*
 * Runs the account finance queries against a local HTTPS test server and checks both sides: the
 * records that come back, and the paths, headers and queries the server received. The fixture
 * registers canned answers per path, the test runs a query to completion, and only then are the
 * recorded requests inspected. Further servers are created where a test needs its own request list
 * or a refusing answer. ChannelRecorder sits between client and service to show the account
 * channel in the request context, which the server cannot see.
 */
#include "engine/components/portfolio/api/account_finance_query.h"

#include <gtest/gtest.h>

#include "engine/api/service/service.h"
#include "engine/components/portfolio/api/query_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;
namespace http = ::engine::api::http;
using markets::Currency;

// Written out again because the constants of the implementation are local to its source file; a
// changed path there makes these tests fail.
constexpr std::string_view finance_path = "/v2/app/risk/account_finance/query";
constexpr std::string_view credit_path = "/v1/credit/trade_credit/query";
constexpr std::string_view cash_path = "/v4/portfolio/cash_info";
constexpr std::string_view distribution_path = "/v2/portfolio/asset/distribution";
constexpr std::string_view risk_path = "/v1/portfolio/rms_gateway/get_account_risk_info";

constexpr std::string_view finance_data = R"({"allow_adjust": true, "credit_coefficient": "0.5",
  "is_wait_review": false, "main_currency": "HKD", "max_credit_amount": "1000", "total_asset": "5000",
  "total_finance_amount": "100", "used_finance_amount": "10", "used_finance_list": []})";
// Two lenient readings are covered here: the trade credit "--" reads as zero and the expiry given
// as text reads as the number 17.
constexpr std::string_view credit_data = R"({"currency": "HKD", "trade_credit": "--", "expired_at": "17"})";
constexpr std::string_view cash_data = R"({"account_no": "A1", "cash_balance": []})";
constexpr std::string_view distribution_data = R"({"currency_chart": [], "last_update_at": 1, "pie_chart": []})";

// Builds one complete risk record. Currency and total are the parts that vary, so a test can tell
// which of several records was picked.
std::string risk(std::string_view currency, std::string_view total) {
  return R"({"account_risk_status": 0, "total_asset": ")" + std::string(total) +
         R"(", "im_margin": "1", "mm_margin": "1", "fm_margin": "1.0", "warning_val": "1",
         "available_buy_limit": "1.0", "max_buy_limit": "1", "main_currency": ")" + std::string(currency) + "\"}";
}

class AccountFinanceQuery : public QueryTest {
 protected:
  // Registers a good answer for all five paths. The risk answer lists HKD before USD, so picking
  // USD cannot come from taking the first entry of the list.
  void serve_all() {
    server_.on(std::string(finance_path), HttpReply::json(envelope(finance_data)));
    server_.on(std::string(credit_path), HttpReply::json(envelope(credit_data)));
    server_.on(std::string(cash_path), HttpReply::json(envelope(cash_data)));
    server_.on(std::string(distribution_path), HttpReply::json(envelope(distribution_data)));
    server_.on(std::string(risk_path),
               HttpReply::json(envelope("{\"account_risk_infos\": [" + risk("HKD", "1") + ", " + risk("USD", "2") + "]}")));
  }
  // Copies the recorded requests for one path; an empty result means that the path was not
  // requested.
  std::vector<HttpRequest> requests_to(std::string_view path) {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
  // The distribution currency is HKD while the risk currencies default to USD, so mixing up the
  // two inputs would show in the results.
  AccountFinanceBundleInputs inputs(std::optional<std::string> aaid, bool disable_cashes,
                                    std::vector<Currency> currencies = {Currency(Currency::Code::USD)}) {
    return AccountFinanceBundleInputs{client_, "lb", std::move(aaid), disable_cashes, Currency(Currency::Code::HKD),
                                      std::move(currencies)};
  }
};

// Covers the full bundle with an aaid and cash enabled, which makes exactly five requests. The
// aaid holds a space to show that it is encoded in the query string but sent unchanged in the
// header.
TEST_F(AccountFinanceQuery, RequestsCarryTheirHeadersAndQueries) {
  serve_all();
  auto bundle = run(fetch_account_finance_bundle(inputs(std::optional<std::string>("a 1"), false)));
  ASSERT_TRUE(bundle.account_finance);
  EXPECT_EQ(bundle.account_finance->credit_coefficient, "0.5");
  ASSERT_TRUE(bundle.trade_credit);
  EXPECT_EQ(bundle.trade_credit->expired_at, 17);
  ASSERT_TRUE(bundle.asset_distribution);
  // The served distribution names no currency; the expected HKD is the one given in the inputs.
  EXPECT_EQ(bundle.asset_distribution->currency, Currency(Currency::Code::HKD));
  ASSERT_TRUE(bundle.risk);
  ASSERT_TRUE(*bundle.risk);
  EXPECT_EQ((*bundle.risk)->main_currency, Currency(Currency::Code::USD));  // the first currency asked for
  ASSERT_TRUE(bundle.cash_info);
  EXPECT_EQ(bundle.cash_info->account_no, "A1");
  EXPECT_EQ(server_.request_count(), 5u);

  auto credit = requests_to(credit_path);
  ASSERT_EQ(credit.size(), 1u);
  // The space in "a 1" becomes a plus sign in the query.
  EXPECT_EQ(credit[0].query(), "aaid=a+1");
  for (std::string_view path : {finance_path, credit_path, cash_path, distribution_path, risk_path}) {
    auto r = requests_to(path);
    ASSERT_EQ(r.size(), 1u) << path;
    EXPECT_EQ(r[0].header("x-target-aaid"), std::optional<std::string>("a 1")) << path;
    EXPECT_EQ(r[0].header("account-channel"), std::optional<std::string>("lb")) << path;
    // The finance query passes the channel both as an option and as a header, so this makes sure
    // that it is not sent twice.
    EXPECT_EQ(r[0].header_count("account-channel"), 1u) << path;
  }
}

// Each row gives the inputs, whether the server has answers, the paths that must be requested and
// which members must then be present. A missing aaid skips the trade credit request yet still
// yields a record, while an empty aaid does send it.
TEST_F(AccountFinanceQuery, BundleMembers) {
  const struct {
    const char* name;
    std::optional<std::string> aaid;
    bool disable_cashes;
    bool serve;
    std::vector<std::string_view> sent;  // paths requested
    bool finance, credit, distribution, cash;
    bool credit_is_empty_record;
    bool risk_error;
  } cases[] = {
      {"no aaid", std::nullopt, false, true, {finance_path, cash_path, distribution_path, risk_path},
       true, true, true, true, true, false},
      {"empty aaid", "", false, true, {finance_path, credit_path, cash_path, distribution_path, risk_path},
       true, true, true, true, false, false},
      {"disable_cashes", "a1", true, true, {finance_path, credit_path, risk_path},
       true, true, false, false, false, false},
      {"all failing", "a1", false, false, {finance_path, credit_path, cash_path, distribution_path, risk_path},
       false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the recorded requests of one case out of the next.
    HttpServer server(HttpServer::https());
    // Without registered answers the requests still arrive and are recorded, but all five members
    // fail.
    if (c.serve) {
      server.on(std::string(finance_path), HttpReply::json(envelope(finance_data)));
      server.on(std::string(credit_path), HttpReply::json(envelope(credit_data)));
      server.on(std::string(cash_path), HttpReply::json(envelope(cash_data)));
      server.on(std::string(distribution_path), HttpReply::json(envelope(distribution_data)));
      server.on(std::string(risk_path), HttpReply::json(envelope(R"({"account_risk_infos": []})")));
    }
    auto in = inputs(c.aaid, c.disable_cashes);
    in.client = client_for(server);
    auto bundle = run(fetch_account_finance_bundle(std::move(in)));
    EXPECT_EQ(bundle.account_finance.has_value(), c.finance) << c.name;
    EXPECT_EQ(bundle.trade_credit.has_value(), c.credit) << c.name;
    if (c.credit_is_empty_record) EXPECT_EQ(bundle.trade_credit, TradeCreditInfo{}) << c.name;
    EXPECT_EQ(bundle.asset_distribution.has_value(), c.distribution) << c.name;
    EXPECT_EQ(bundle.cash_info.has_value(), c.cash) << c.name;
    // In the failing row the risk member has to hold an error, where the other members are merely
    // absent.
    EXPECT_EQ(!bundle.risk, c.risk_error) << c.name;
    if (bundle.risk) EXPECT_FALSE(*bundle.risk) << c.name;  // an empty answer: no record
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path());
    // The requests run concurrently, so their order of arrival is not fixed and both lists are
    // sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected(c.sent.begin(), c.sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected) << c.name;
  }
}

// Asks for SGD, which the answer lacks, and so reaches the fallback of risk_member. Either record
// is accepted, because the fallback takes whichever the map yields first.
TEST_F(AccountFinanceQuery, TwoRiskEntriesGiveOne) {
  serve_all();
  auto bundle = run(fetch_account_finance_bundle(inputs(std::nullopt, true, {Currency(Currency::Code::SGD)})));
  ASSERT_TRUE(bundle.risk);
  ASSERT_TRUE(*bundle.risk);  // no asked currency held: any of the two
  auto c = (*bundle.risk)->main_currency;
  EXPECT_TRUE(c == Currency(Currency::Code::HKD) || c == Currency(Currency::Code::USD));
}

// The queries run one after another, so the recorded requests can be checked by index: finance
// first, cash second, trade credit third. Incomplete finance data and null cash data both have to
// end as unmarshal errors, not as partly filled records.
TEST_F(AccountFinanceQuery, SingleQueriesReadTheirRecords) {
  server_.on(std::string(finance_path), HttpReply::json(envelope(R"({"allow_adjust": true})")));
  server_.on(std::string(cash_path), HttpReply::json(envelope("null")));
  server_.on(std::string(credit_path), HttpReply::json(envelope(credit_data)));
  auto finance = run(fetch_account_finance(client_, "lb", std::nullopt));
  ASSERT_FALSE(finance);
  EXPECT_EQ(finance.error().as_other().reason, "fail to unmarshal json response: missing field `credit_coefficient`");
  auto cash = run(fetch_cash_info(client_, "lb", std::nullopt));
  ASSERT_FALSE(cash);
  EXPECT_EQ(cash.error().as_other().code, http::ErrorCode::Unmarshal);
  auto credit = run(fetch_trade_credit_info(client_, "lb", ""));
  ASSERT_TRUE(credit);
  EXPECT_TRUE(credit->trade_credit.is_zero());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].header("x-target-aaid"));
  EXPECT_FALSE(requests[1].header("x-target-aaid"));
  EXPECT_EQ(requests[1].header("account-channel"), std::optional<std::string>("lb"));
  // An empty aaid is still sent, as an empty parameter and an empty header, in contrast to the
  // nullopt of the first two requests.
  EXPECT_EQ(requests[2].target, "/v1/credit/trade_credit/query?aaid=");
  EXPECT_EQ(requests[2].header("x-target-aaid"), std::optional<std::string>(""));
}

// Passes each request on to the real service and notes the account channel the pipeline saw.
class ChannelRecorder final : public ::engine::api::service::Service {
 public:
  explicit ChannelRecorder(::engine::api::service::ServicePtr inner) : inner_(std::move(inner)) {}
  // Held through a shared pointer so that copies made by clone_box append to the same list, which
  // the test can go on reading through its own pointer.
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> seen =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  std::string debug() const override { return "ChannelRecorder"; }
  std::unique_ptr<Service> clone_box() const override { return std::make_unique<ChannelRecorder>(*this); }
  ::engine::api::service::TransportClientPtr client() const override { return inner_->client(); }
  // Does nothing, so client() keeps answering with the transport client of the wrapped service.
  void set_client(::engine::api::service::TransportClientPtr) override {}
  http::AsyncResult<::engine::api::service::ApiResponse> call(const ::engine::api::service::RequestContext& context,
                                                             const helper::tls::Request& request) override {
    // Noted before the call is passed on, so a request that fails is listed too, and the entries
    // follow the order of the calls.
    seen->emplace_back(request.url, context.account_channel);
    co_return co_await inner_->call(context, request);
  }

 private:
  ::engine::api::service::ServicePtr inner_;
};

// Compares two views of the same requests: the channel in the pipeline's context and the header
// received by the server. The header has to be "lb" in all three, while the context holds "lb" for
// the finance query alone.
TEST_F(AccountFinanceQuery, TradeCreditAndCashSendTheChannelAsAHeaderOnly) {
  serve_all();
  auto recorder = std::make_shared<ChannelRecorder>(client_->service);
  auto seen = recorder->seen;
  // Uses the fixture's base address, so the requests still reach its server, but puts the recorder
  // in place of the service and sets a session id that is easy to recognise.
  auto client = std::make_shared<const http::HttpClient>(http::HttpClient{{}, client_->base_url, recorder, "session-1"});
  ASSERT_TRUE(run(fetch_trade_credit_info(client, "lb", "a1")));
  ASSERT_TRUE(run(fetch_cash_info(client, "lb", std::nullopt)));
  ASSERT_TRUE(run(fetch_account_finance(client, "lb", std::nullopt)));
  ASSERT_EQ(seen->size(), 3u);
  // The pipeline keys trade tokens by the option's channel: unset, it falls back to the session id.
  EXPECT_EQ((*seen)[0].second, "session-1");
  EXPECT_EQ((*seen)[1].second, "session-1");
  EXPECT_EQ((*seen)[2].second, "lb");
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("account-channel"), std::optional<std::string>("lb"));
}

// The risk answer is held back until the distribution request arrives. If the two queries ran in
// sequence, risk first, the distribution would never be requested and the gate would stay closed,
// so finishing at all proves that both are in flight together.
TEST_F(AccountFinanceQuery, CurrencyRecordsAreInFlightAtOnceAndKeepTheRiskError) {
  Gate distribution_arrived;
  server_.on(std::string(risk_path), [&](const HttpRequest&) {
    HttpReply reply = HttpReply::json(envelope(R"({"account_risk_infos": [)" + risk("USD", "9") + "]}"));
    reply.hold_head = distribution_arrived;
    return reply;
  });
  server_.on(std::string(distribution_path), [&](const HttpRequest&) {
    distribution_arrived.open();
    return HttpReply::json(envelope(distribution_data));
  });
  const Currency usd(Currency::Code::USD);
  auto both = run(fetch_currency_records(client_, "lb", std::optional<std::string>("a1"), usd, false));
  ASSERT_TRUE(both.risk);
  ASSERT_TRUE(*both.risk);
  EXPECT_EQ((*both.risk)->total_asset.to_string(), "9");
  ASSERT_TRUE(both.asset_distribution);
  EXPECT_EQ(both.asset_distribution->currency, usd);
  // The single currency has to be sent as a list with one element.
  for (const auto& r : server_.requests())
    if (r.path() == risk_path) EXPECT_EQ(r.body, R"({"account_channel":"lb","main_currency":["USD"]})");

  // Without the distribution: the risk query alone, and its error kept.
  HttpServer refusing(HttpServer::https());
  // The refusal is carried by the code in the JSON body, and that code has to reach the caller
  // unchanged through the risk member.
  refusing.on(std::string(risk_path), HttpReply::json(R"({"code":402000,"message":"token","data":null})"));
  auto risk_only = run(fetch_currency_records(client_for(refusing), "lb", std::nullopt, usd, true));
  ASSERT_FALSE(risk_only.risk);
  EXPECT_EQ(risk_only.risk.error().as_http().code, 402000);
  EXPECT_FALSE(risk_only.asset_distribution);
  EXPECT_EQ(refusing.request_count(), 1u);
}

}  // namespace
}  // namespace engine::components::portfolio::api
