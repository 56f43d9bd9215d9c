#include "engine-signal/portfolio/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }
const Currency hkd(Currency::Code::HKD);

class FakeBackend final : public RunBackend {
 public:
  std::optional<ApiError> overview_error;
  bool qrn = false;
  int remounts = 0, qrn_fetches = 0;
  std::vector<stock::Counter> remounted;
  std::vector<bool> bundle_disable_cashes;

  rt::Task<api::PortfolioDetail> fetch_detail(app::Props) override {
    api::PortfolioDetail out{api::AccountOverview{}, std::nullopt};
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
    api::AccountFinanceBundle b{std::nullopt, std::nullopt, std::nullopt, std::optional<api::AccountRiskInfo>(), std::nullopt};
    if (!props.disable_cashes) b.asset_distribution = api::AssetsDistribution{base, {}, 1, {}};
    co_return b;
  }
  CurrencyRefetch currency_refetch() override {
    return [](app::Props, Currency) -> rt::Task<CurrencyRecords> { co_return CurrencyRecords{}; };
  }
};

struct Component {
  asio::io_context ctx;
  reactive::Cell<UserState> user{[] {
    auto s = engine::components::user::empty_user_state();
    s.account_context.base_currency = hkd;
    return s;
  }()};
  reactive::DisposeSignal dispose;
  rt::Channel<app::AppMessage> queue{64};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  StockChangesMap changes;
  stock::StockStore store;

  Component() { dispose.listener = {}; }  // the component's entry holds no listener

  void run(app::Props props = {"zq", "A1", false}) {
    RunInputs in{.props = props,
                 .setting = portfolio_settings_from_user(user.get(), props.aaid, props.account_channel),
                 .settings = user.watch(),
                 .dispose = dispose.sender,
                 .queue = queue.sender,
                 .backend = backend};
    in.rates = std::make_shared<const engine::components::exchange_rates::ExchangeRates>(
        std::vector<engine::components::exchange_rates::ExchangeRate>{});
    in.store = &store;
    in.changes = &changes;
    rt::block_on(ctx, run_portfolio(std::move(in)));
    // Let the watch task it started take its first look.
    ctx.restart();
    ctx.poll();
  }
  std::vector<app::AppMessage> drain() {
    std::vector<app::AppMessage> out;
    while (auto m = queue.receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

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
  EXPECT_EQ(c.backend->remounted, (std::vector<stock::Counter>{counter("ST/HK/700"), counter("OP/US/AAPL261218C10000"),
                                                              counter("ST/US/AAPL")}));
  EXPECT_EQ(c.dispose.sender.listener_count(), 1u);  // the watch task
  EXPECT_EQ(c.backend->qrn_fetches, 0);

  c.run();
  EXPECT_EQ(c.drain().size(), 1u);
  EXPECT_TRUE(logs.contains("dispose portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
  EXPECT_EQ(c.dispose.sender.listener_count(), 1u);  // only the new watch task
}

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
    if (k.code == 402013) {
      EXPECT_EQ(event.text, "limited");
    }
  }
}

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

TEST(PortfolioRun, ClosedQueueStartsNoWatchTask) {
  engine::log::LogCapture logs;
  Component c;
  { auto gone = std::move(c.queue.receiver); }
  c.run();
  EXPECT_TRUE(logs.contains("exit portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
  EXPECT_EQ(c.dispose.sender.listener_count(), 0u);
}

}  // namespace
}  // namespace engine_signal::portfolio
