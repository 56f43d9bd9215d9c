#include "engine-signal/portfolio/component.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/app_test_support.h"
#include "engine-signal/portfolio/portfolio_test_support.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/util/json/parse.h"

namespace engine_signal::portfolio {
namespace {

namespace asio = boost::asio;
namespace rt = engine::runtime;
using engine::runtime::eventually;

// Counts runs by the aaid they were given.
class CountingBackend final : public RunBackend {
 public:
  std::vector<std::string> runs;
  rt::Task<api::PortfolioDetail> fetch_detail(app::Props props) override {
    runs.push_back(props.aaid);
    co_return api::PortfolioDetail{api::AccountOverview{}, std::nullopt};
  }
  rt::Task<void> remount(std::string, std::vector<stock::Counter>) override { co_return; }
  bool qrn_edition() const override { return false; }
  rt::Task<QrnRecords> fetch_qrn_records(app::Props, std::vector<stock::Counter>) override { co_return QrnRecords{}; }
  rt::Task<api::AccountFinanceBundle> fetch_bundle(app::Props, Currency) override {
    co_return api::AccountFinanceBundle{std::nullopt, std::nullopt, std::nullopt, std::optional<api::AccountRiskInfo>(),
                                        std::nullopt};
  }
  CurrencyRefetch currency_refetch() override {
    return [](app::Props, Currency) -> rt::Task<CurrencyRecords> { co_return CurrencyRecords{}; };
  }
};

TEST(PortfolioComponent, RunsAtStartAndAfterPropsChangesAndEndsWithTheCell) {
  asio::io_context ctx;
  auto backend = std::make_shared<CountingBackend>();
  auto props = std::make_optional<reactive::Cell<app::Props>>(app::Props{"zq", "A1", false});
  reactive::Cell<std::uint64_t> runs{0};
  reactive::Cell<engine::components::user::UserState> user{engine::components::user::empty_user_state()};
  reactive::DisposeSignal dispose;
  dispose.listener = {};
  rt::Channel<app::AppMessage> queue{64};
  app::ComponentContext context{"uuid-1", props->watch(), queue.sender, user, dispose.sender, runs.watch()};

  std::size_t views_after_first = 0;
  auto script = [&]() -> rt::Task<void> {
    // The first run: the overview-only view and the full view.
    for (int i = 0; i < 2; ++i) (void)co_await queue.receiver.receive();
    views_after_first = 2;
    props->set(app::Props{"zq", "A2", false});
    (void)co_await queue.receiver.receive();  // the rerun finds a live watch task: one view
    props.reset();                             // unmounted
  };
  auto handle = rt::spawn(ctx.get_executor(), script());
  rt::block_on(ctx, portfolio_component_task(std::move(context), backend));
  EXPECT_EQ(views_after_first, 2u);
  EXPECT_EQ(backend->runs, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_FALSE(queue.receiver.try_receive());
}

// The market value of `counter`'s row in the "US" region of a poll's portfolio element for "A1",
// or nothing when the poll held no view of it.
std::optional<std::string> us_market_value(const std::vector<std::string>& elements, std::string_view counter) {
  for (const auto& element : elements) {
    auto parsed = engine::util::json::parse(element);
    if (!parsed) continue;
    const auto* view = parsed->find("portfolio") ? parsed->find("portfolio")->find("A1") : nullptr;
    if (!view || !view->find("stock_hold") || !view->find("stock_hold")->find("US")) continue;
    for (const auto& row : view->find("stock_hold")->find("US")->as_array())
      if (row.find("counter_id")->as_string() == counter) return row.find("market_value")->as_string();
  }
  return std::nullopt;
}

// The whole engine path: the installed component (installed twice), an App, a mount of a
// 20-holding account served by the loopback back-end, the polls, a price push into the process-wide
// stock store, and the next tick's view.
TEST(PortfolioComponent, MountedAccountFollowsAPricePushAtTheNextTick) {
  install_portfolio_component();
  install_portfolio_component();  // a second call changes nothing
  app::testing::TestBackend backend;
  backend.install();
  backend.server.on("/v3/portfolio/asset/getexchangerates", app::testing::TestBackend::ok(std::string(app::testing::rates_json)));
  backend.server.on("/v1/portfolio/currency/list", app::testing::TestBackend::ok(std::string(app::testing::currency_list_json)));
  std::vector<testing::HoldingJson> holdings;
  std::vector<stock::Counter> held;
  for (int i = 0; i < 20; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "ST/US/H%02d", i);
    holdings.push_back({code, "USD", "10", "5"});
    held.push_back(*stock::parse_counter(code));
  }
  // The process-wide store outlives this test: whatever an earlier test (or an earlier round of
  // this one) left for these counters goes before the first view, and this test's push after it.
  struct ForgetQuotes {
    std::span<const stock::Counter> counters;
    explicit ForgetQuotes(std::span<const stock::Counter> c) : counters(c) {
      stock::StockStore::global().remove_counters(counters);
    }
    ~ForgetQuotes() { stock::StockStore::global().remove_counters(counters); }
  } forget_quotes(held);
  backend.server.on("/v5/portfolio/detail", app::testing::TestBackend::ok(testing::overview_json(holdings)));
  app::reset_exchange_rates_cache();

  rt::ClockControl clock;  // before the watch task makes its tick
  auto app = app::create_app();
  rt::run([](std::shared_ptr<app::App> app) -> rt::Task<int> {
    app::MountComponent m{"uuid-1", app::ComponentKind::portfolio, "zq", "A1", false};
    co_await app::mount_app_component(std::move(app), std::move(m));
    co_return 0;
  }(app));

  // The first poll: every holding shown at its own price, 10 × 5.
  auto first = us_market_value(rt::run(app::poll_app_messages(app)), "ST/US/H07");
  ASSERT_EQ(first, std::optional<std::string>("50"));
  int views = 1;
  // The run's last fetches are on their way: the full view follows them.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : backend.server.requests())
      if (r.path() == "/v1/portfolio/rms_gateway/get_account_risk_info") return true;
    return false;
  }));

  stock::update_stock(*stock::parse_counter("ST/US/H07"), [](stock::Stock& s) {
    s.trade_status = 105;
    s.trading.data.last_done = Decimal::from_literal("7.5");
    s.trading.data.prev_close = Decimal::from_literal("5");
    return stock::StockChanges{{stock::change_group::trading, "last_done"}};
  });
  // Each poll waits while the clock moves one tick at a time (with a moment of real time for the
  // view to come); the full view of the run may come first, then the one of the tick.
  std::optional<std::string> seen;
  for (int ticks = 0; ticks < 200 && seen != std::optional<std::string>("75.0");) {
    auto pending = rt::start(app::poll_app_messages(app));
    while (ticks < 200 && pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      clock.advance(kWatchTick);
      ++ticks;
    }
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    if (auto v = us_market_value(pending.get(), "ST/US/H07")) {
      seen = v;
      ++views;
    }
  }
  EXPECT_EQ(seen, std::optional<std::string>("75.0"));  // 10 × 7.5 at the product's scale
  EXPECT_GE(views, 2);

  app::unmount_components(app->signal(), std::nullopt);
}

}  // namespace
}  // namespace engine_signal::portfolio
