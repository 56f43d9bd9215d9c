/*
 * Tests the portfolio run at two depths. The `PortfolioRun` tests drive it with a fake back end
 * that records its calls, while the `PortfolioRunServed` tests go through the shared client to a
 * loopback server and count requests per route. In both, a run is driven to its end on a local
 * `io_context`, the context is polled so the detached watch task can start, and the queued
 * messages are then drained and compared. Queue, dispose signal and user cell live in the
 * component, so a second `run` on it meets the watch task of the first.
 */
#include "engine-signal/portfolio/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/app_test_support.h"
#include "engine-signal/portfolio/component.h"
#include "engine-signal/portfolio/portfolio_test_support.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::portfolio {
namespace {

namespace asio = boost::asio;
namespace rt = engine::runtime;
using engine::api::http::ApiError;
using engine::api::http::HttpError;
using engine::components::user::UserState;

Decimal d(const char* text) { return Decimal::from_literal(text); }
// Dereferences the parse result unchecked, so the text must be a valid counter.
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }
const Currency hkd(Currency::Code::HKD);

// Answers at once from fixed data and keeps counts and arguments, which lets a test check both
// what was asked and what was never reached.
class FakeBackend final : public RunBackend {
 public:
  std::optional<ApiError> overview_error;
  bool qrn = false;
  int remounts = 0, qrn_fetches = 0;
  std::vector<stock::Counter> remounted;
  std::vector<bool> bundle_disable_cashes;

  rt::Task<api::PortfolioDetail> fetch_detail(app::Props) override {
    api::PortfolioDetail out{api::AccountOverview{}, std::nullopt};
    // The failure travels inside the returned detail and is not thrown, which is the path
    // `run_portfolio` checks first.
    if (overview_error) {
      out.overview = std::unexpected(*overview_error);
      co_return out;
    }
    api::StockHold h;
    h.counter_id = counter("ST/HK/700");
    h.currency = hkd;
    h.quantity = d("100");
    h.last_done = d("300");
    h.prev_close = d("290");
    api::UsOption o;
    o.counter_id = counter("OP/US/AAPL261218C10000");
    o.underlying_counter_id = counter("ST/US/AAPL");
    // Zero on purpose: the option and its underlying must still be subscribed, yet stay out of the
    // margin query.
    o.quantity = d("0");
    out.overview->stockhold.holdings = {h};
    out.overview->us_option.holdings = {o};
    co_return out;
  }
  rt::Task<void> remount(std::string, std::vector<stock::Counter> counters) override {
    ++remounts;
    remounted = std::move(counters);
    co_return;
  }
  bool qrn_edition() const override { return qrn; }
  rt::Task<QrnRecords> fetch_qrn_records(app::Props, std::vector<stock::Counter> counters) override {
    ++qrn_fetches;
    EXPECT_EQ(counters, std::vector<stock::Counter>{counter("ST/HK/700")});  // quantity above zero only
    co_return QrnRecords{};
  }
  rt::Task<api::AccountFinanceBundle> fetch_bundle(app::Props props, Currency base) override {
    bundle_disable_cashes.push_back(props.disable_cashes);
    // The fourth member is a risk answer that holds no record, so the run has to look through both
    // layers and leave the risk unset.
    api::AccountFinanceBundle b{std::nullopt, std::nullopt, std::nullopt, std::optional<api::AccountRiskInfo>(), std::nullopt};
    // Present only with cashes enabled, which makes `assets_distribution` the mark that tells a
    // full view from an overview-only one.
    if (!props.disable_cashes) b.asset_distribution = api::AssetsDistribution{base, {}, 1, {}};
    co_return b;
  }
  CurrencyRefetch currency_refetch() override {
    return [](app::Props, Currency) -> rt::Task<CurrencyRecords> { co_return CurrencyRecords{}; };
  }
};

// Holds what outlives a single run, so that calling `run` twice acts like a remount of the same
// component.
struct Component {
  asio::io_context ctx;
  reactive::Cell<UserState> user{[] {
    auto s = engine::components::user::empty_user_state();
    s.account_context.base_currency = hkd;
    return s;
  }()};
  reactive::DisposeSignal dispose;
  // A run finishes before anything reads the queue, so it needs room for what the run sends;
  // otherwise the send would wait with no reader.
  rt::Channel<app::AppMessage> queue{64};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  StockChangesMap changes;
  stock::StockStore store;

  // A listener left here would count as an earlier watch task, and the first run would skip its
  // early view.
  Component() { dispose.listener = {}; }  // the component's entry holds no listener

  void run(app::Props props = {"zq", "A1", false}) {
    RunInputs in{.props = props,
                 .setting = portfolio_settings_from_user(user.get(), props.aaid, props.account_channel),
                 .settings = user.watch(),
                 .dispose = dispose.sender,
                 .queue = queue.sender,
                 .backend = backend};
    // An empty rate table and local `store` and `changes` keep the test off the process-wide ones.
    in.rates = std::make_shared<const engine::components::exchange_rates::ExchangeRates>(
        std::vector<engine::components::exchange_rates::ExchangeRate>{});
    in.store = &store;
    in.changes = &changes;
    rt::block_on(ctx, run_portfolio(std::move(in)));
    // Let the watch task it started take its first look.
    ctx.restart();
    // `poll` runs only handlers that are ready, so a watch task waiting for changes cannot block
    // the test. Without the `restart`, a stopped context would run nothing.
    ctx.poll();
  }
  // Takes only what is queued already and never waits, so an empty result means that nothing was
  // sent.
  std::vector<app::AppMessage> drain() {
    std::vector<app::AppMessage> out;
    while (auto m = queue.receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

// The cast is unchecked and relies on the run queuing only `QueuedPortfolioView` objects; an error
// event in the message makes `std::get` throw instead. The reference is valid only while the view
// in the message lives.
const PortfolioView& view_of(const app::AppMessage& m) {
  return static_cast<const QueuedPortfolioView&>(*std::get<app::ViewPtr>(m)).view();
}

TEST(PortfolioRun, FirstRunQueuesTwoViewsARerunOne) {
  engine::log::LogCapture logs;
  Component c;
  c.run();
  auto first = c.drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(view_of(first[0]).assets_distribution);  // the overview-only view
  EXPECT_TRUE(view_of(first[1]).assets_distribution);
  // Order matters in this comparison: stocks, then options, then underlyings. The option is there
  // although its quantity is zero.
  EXPECT_EQ(c.backend->remounted, (std::vector<stock::Counter>{counter("ST/HK/700"), counter("OP/US/AAPL261218C10000"),
                                                              counter("ST/US/AAPL")}));
  EXPECT_EQ(c.dispose.sender.listener_count(), 1u);  // the watch task
  EXPECT_EQ(c.backend->qrn_fetches, 0);

  // The first run's watch task still listens, so this run notifies it and queues the full view
  // alone.
  c.run();
  EXPECT_EQ(c.drain().size(), 1u);
  EXPECT_TRUE(logs.contains("dispose portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
  EXPECT_EQ(c.dispose.sender.listener_count(), 1u);  // only the new watch task
}

// An overview error must stop the run before the remount, and only codes that map to an event
// reach the queue. 401006 maps to none, so its queue stays empty.
TEST(PortfolioRun, OverviewErrors) {
  const struct {
    std::int32_t code;
    std::optional<app::ErrorKind> event;
  } cases[] = {{402013, app::ErrorKind::trade_account_limited}, {401006, std::nullopt},
               {401003, app::ErrorKind::token_required}, {402000, app::ErrorKind::trade_token_required}};
  for (const auto& k : cases) {
    engine::log::LogCapture logs;
    Component c;
    HttpError error;
    error.code = k.code;
    error.message = "limited";
    c.backend->overview_error = ApiError::http(error);
    c.run();
    auto messages = c.drain();
    EXPECT_EQ(c.backend->remounts, 0);
    if (!k.event) {
      EXPECT_TRUE(messages.empty()) << k.code;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << k.code;
    const auto& event = std::get<app::ErrorEvent>(messages[0]);
    EXPECT_EQ(event.kind, *k.event);
    EXPECT_EQ(event.props, (app::Props{"zq", "A1", false}));
    // Only this case compares the text, which is the back end's own message; the other two check
    // kind and props.
    if (k.code == 402013) {
      EXPECT_EQ(event.text, "limited");
    }
  }
}

// With cashes disabled the bundle is still fetched, with the flag passed on, and two views still
// arrive. The terminal's extra query runs once, and its argument is checked inside the fake.
TEST(PortfolioRun, DisableCashesAndTheTradingTerminal) {
  Component c;
  c.backend->qrn = true;
  c.run(app::Props{"zq", "A1", true});
  auto messages = c.drain();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(view_of(messages[1]).assets_distribution);
  EXPECT_EQ(c.backend->bundle_disable_cashes, std::vector<bool>{true});
  EXPECT_EQ(c.backend->qrn_fetches, 1);
}

// The receiver is destroyed before the run. The failed send of the first view is ignored, so the
// run goes on to the full view, whose failed send ends it; its listener goes with it, leaving a
// count of 0.
TEST(PortfolioRun, ClosedQueueStartsNoWatchTask) {
  engine::log::LogCapture logs;
  Component c;
  { auto gone = std::move(c.queue.receiver); }
  c.run();
  EXPECT_TRUE(logs.contains("exit portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
  EXPECT_EQ(c.dispose.sender.listener_count(), 0u);
}

// A component served by the loopback back-end through the shared client and the real transport.
struct Served {
  // Declared before `c`, so it is destroyed after the component and its context.
  app::testing::TestBackend backend;
  Component c;

  // The default reply holds two USD positions worth 10 × 5 + 2 × 100 = 250; a test of refusals
  // passes its own body instead.
  explicit Served(std::string overview_reply = app::testing::TestBackend::ok(testing::overview_json(
                      {{"ST/US/AAPL", "USD", "10", "5"}, {"ST/US/TSLA", "USD", "2", "100"}})).body) {
    backend.install();
    backend.server.on("/v5/portfolio/detail", mc::testing::HttpReply::json(std::move(overview_reply)));
    // A function and not a fixed reply, because the currency test asks this route twice and has to
    // tell the answers apart: 1234 for HKD, 4321 for USD.
    backend.server.on("/v1/portfolio/rms_gateway/get_account_risk_info",
                      [](const mc::testing::HttpRequest& r) {
                        // The record of the currency asked for, with a total that names it.
                        const bool usd = r.body.find("\"USD\"") != std::string::npos;
                        return app::testing::TestBackend::ok(
                            std::string(R"({"account_risk_infos":[{"account_risk_status":0,"total_asset":")") +
                            (usd ? "4321" : "1234") +
                            R"(","im_margin":"0","mm_margin":"0","fm_margin":"0","warning_val":"0",)"
                            R"("available_buy_limit":"0","max_buy_limit":"0","main_currency":")" +
                            (usd ? "USD" : "HKD") + "\"}]}");
                      });
    backend.server.on("/v2/portfolio/asset/distribution",
                      app::testing::TestBackend::ok(R"({"currency":"HKD","currency_chart":[],"last_update_at":"1","pie_chart":[]})"));
  }

  // Differs from `Component::run` in its back end, the shared client, and in having a real
  // exchange rate.
  void run(app::Props props = {"zq", "A1", false}) {
    RunInputs in{.props = props,
                 .setting = portfolio_settings_from_user(c.user.get(), props.aaid, props.account_channel),
                 .settings = c.user.watch(),
                 .dispose = c.dispose.sender,
                 .queue = c.queue.sender,
                 .backend = shared_client_backend()};
    // The three figures differ so that a total shows which one was used: 250 USD gives 1950 at
    // 7.8, but 1962.50 at 7.85 and 1975 at 7.9.
    in.rates = std::make_shared<const engine::components::exchange_rates::ExchangeRates>(
        std::vector<engine::components::exchange_rates::ExchangeRate>{{7.85, hkd, 7.8, 7.9, Currency(Currency::Code::USD)}});
    in.store = &c.store;
    in.changes = &c.changes;
    rt::block_on(c.ctx, run_portfolio(std::move(in)));
    c.ctx.restart();
    c.ctx.poll();
  }
  // Counts over the server's whole request log, so after a rerun or refetch the figure includes
  // the earlier requests.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : backend.server.requests()) n += r.path() == path ? 1 : 0;
    return n;
  }
};

// Checks which source the equity comes from in each view, and that one run asks each listed route
// once. The counts are taken before the rerun, which would add to them.
TEST(PortfolioRunServed, FirstRunTwoViewsRerunOneAndTheOldWatchDisposes) {
  engine::log::LogCapture logs;
  Served s;
  s.run();
  auto first = s.c.drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(view_of(first[0]).stock_hold.at("US").size(), 2u);
  // No risk record yet: made from the holdings, (10 × 5 + 2 × 100) USD at 7.8.
  EXPECT_EQ(view_of(first[0]).leverage.total_equity_balance.to_string(), "1950.00");
  // The risk record has arrived by now, and its total replaces the sum made from the holdings.
  EXPECT_EQ(view_of(first[1]).leverage.total_equity_balance.to_string(), "1234.00");
  EXPECT_TRUE(view_of(first[1]).assets_distribution);
  for (auto path : {"/v5/portfolio/detail", "/v1/portfolio/fund_bond/general", "/v2/app/risk/account_finance/query",
                    "/v1/credit/trade_credit/query", "/v1/portfolio/rms_gateway/get_account_risk_info",
                    "/v2/portfolio/asset/distribution", "/v4/portfolio/cash_info"})
    EXPECT_EQ(s.requests_to(path), 1u) << path;
  // Not the trading terminal: neither of its queries.
  EXPECT_EQ(s.requests_to("/v1/app/risk/batch_account_stock_margin_ratio/query"), 0u);
  EXPECT_EQ(s.requests_to("/portfolio/dawn/outstanding"), 0u);

  s.run();
  EXPECT_EQ(s.c.drain().size(), 1u);
  EXPECT_TRUE(logs.contains("dispose portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
}

// The refusal comes as a non-zero code in the reply body with null data, so this covers the
// client's decoding as well as the run's handling.
TEST(PortfolioRunServed, OverviewRefusedByTheBackEnd) {
  const struct {
    std::int32_t code;
    std::optional<app::ErrorKind> event;
  } cases[] = {{402013, app::ErrorKind::trade_account_limited}, {401006, std::nullopt}};
  for (const auto& k : cases) {
    engine::log::LogCapture logs;
    Served s(R"({"code":)" + std::to_string(k.code) + R"(,"message":"account limited","data":null})");
    s.run();
    auto messages = s.c.drain();
    bool logged = false;
    // Matches level, target, prefix and code separately, leaving the rest of the error's wording
    // open.
    for (const auto& e : logs.events())
      logged |= e.level == engine::log::Level::error && e.target == "engine_signal::portfolio" &&
                e.message.starts_with("fail to fetch account overview: ") &&
                e.message.find(std::to_string(k.code)) != std::string::npos;
    EXPECT_TRUE(logged) << k.code;
    // The risk route belongs to the later bundle, so a count of 0 shows that the run stopped at
    // the overview.
    EXPECT_EQ(s.requests_to("/v1/portfolio/rms_gateway/get_account_risk_info"), 0u);
    if (!k.event) {
      EXPECT_TRUE(messages.empty()) << k.code;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    const auto& event = std::get<app::ErrorEvent>(messages[0]);
    EXPECT_EQ(event.kind, *k.event);
    EXPECT_EQ(event.text, "account limited");
  }
}

// With the real client the flag must suppress the requests themselves, not just hide their
// results. The risk route is still asked once, so the rest of the bundle is unaffected.
TEST(PortfolioRunServed, DisableCashesRequestsNeitherCashRoute) {
  Served s;
  s.run(app::Props{"zq", "A1", true});
  auto messages = s.c.drain();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(view_of(messages[1]).assets_distribution);
  EXPECT_EQ(s.requests_to("/v2/portfolio/asset/distribution"), 0u);
  EXPECT_EQ(s.requests_to("/v4/portfolio/cash_info"), 0u);
  EXPECT_EQ(s.requests_to("/v1/portfolio/rms_gateway/get_account_risk_info"), 1u);
}

// The watch task started by a served run refetches through the shared client when the base
// currency changes: two views, the second with the risk record of the new currency.
TEST(PortfolioRunServed, NewBaseCurrencyRefetchesThroughTheSharedClient) {
  // Both settings are run because the refetch has to honour the flag just as the first fetch does.
  for (bool disable_cashes : {false, true}) {
    Served s;
    s.run(app::Props{"zq", "A1", disable_cashes});
    // Draining here also empties the queue, so the views collected below can only come from the
    // watch task.
    ASSERT_EQ(s.c.drain().size(), 2u);
    auto user = s.c.user.get();
    user.account_context.base_currency = Currency(Currency::Code::USD);
    s.c.user.set(std::move(user));
    // Holds copies, since each message is gone after its pass of the loop below.
    std::vector<PortfolioView> views;
    ASSERT_TRUE(rt::run_until(s.c.ctx, [&] {
      while (auto m = s.c.queue.receiver.try_receive()) views.push_back(view_of(*m));
      return views.size() >= 2;
    }));
    EXPECT_EQ(views[0].props.currency, "USD");
    EXPECT_EQ(views[1].props.currency, "USD");
    // 4321 is the server's USD total; a record left over from the first fetch would show 1234.
    EXPECT_EQ(views[1].leverage.total_equity_balance.to_string(), "4321.00");
    // One request from the run and one from the refetch.
    EXPECT_EQ(s.requests_to("/v1/portfolio/rms_gateway/get_account_risk_info"), 2u);
    EXPECT_EQ(s.requests_to("/v2/portfolio/asset/distribution"), disable_cashes ? 0u : 2u);
    std::size_t usd_risk_requests = 0;
    // Compares the whole body, so exactly one of the two risk requests asked for USD alone on this
    // channel.
    for (const auto& r : s.backend.server.requests())
      usd_risk_requests += r.body == R"({"account_channel":"zq","main_currency":["USD"]})" ? 1 : 0;
    EXPECT_EQ(usd_risk_requests, 1u);
    EXPECT_EQ(views[1].assets_distribution.has_value(), !disable_cashes);
    // Tells the watch task to go and lets it run before `s` is destroyed at the end of this pass.
    s.c.dispose.sender.notify();
    rt::settle(s.c.ctx);
  }
}

}  // namespace
}  // namespace engine_signal::portfolio
