#include "engine-signal/portfolio/component.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::portfolio {
namespace {

namespace asio = boost::asio;
namespace rt = engine::runtime;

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

}  // namespace
}  // namespace engine_signal::portfolio
