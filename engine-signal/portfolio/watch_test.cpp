#include "engine-signal/portfolio/watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::portfolio {
namespace {

namespace asio = boost::asio;
namespace rt = engine::runtime;
namespace group = stock::change_group;
using engine::components::exchange_rates::ExchangeRate;
using engine::components::exchange_rates::ExchangeRates;
using engine::components::user::UserState;

Decimal d(const char* text) { return Decimal::from_literal(text); }
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }
const Currency hkd(Currency::Code::HKD);
const Currency usd(Currency::Code::USD);
const stock::Counter kHeld = counter("ST/US/AAPL");

void set_price(stock::StockStore& store, const char* last) {
  store.update_stock(kHeld, [&](stock::Stock& s) {
    s.trade_status = 105;
    s.trading.data.last_done = d(last);
    s.trading.data.prev_close = d("9");
    return stock::StockChanges{{group::trading, "last_done"}};
  });
}

UserState user_with_base(Currency base) {
  UserState s = engine::components::user::empty_user_state();
  s.account_context.base_currency = base;
  return s;
}

// One watch task over a one-holding account, with scripted quotes and a fake refetch.
struct Watch {
  rt::ClockControl clock;
  asio::io_context ctx;
  stock::StockStore store;
  StockChangesMap changes;
  reactive::Cell<UserState> user{user_with_base(hkd)};
  reactive::DisposeSignal dispose;
  rt::Channel<app::AppMessage> queue{64};
  app::Props props{"zq", "A1", false};
  int refetches = 0;
  std::optional<engine::api::http::ApiError> risk_error;

  WatchInputs inputs() {
    WatchInputs in{.props = props,
                   .setting = portfolio_settings_from_user(user.get(), props.aaid, props.account_channel),
                   .records = {},
                   .held = {kHeld},
                   .settings = user.watch(),
                   .changes = changes.subscribe(&merge_stock_change_diffs),
                   .dispose = dispose.listener,
                   .queue = queue.sender,
                   .refetch = {}};
    api::AccountOverview overview;
    api::StockHold h;
    h.counter_id = kHeld;
    h.currency = usd;
    h.quantity = d("10");
    h.last_done = d("10");
    h.prev_close = d("9");
    h.trade_status = stock::TradeStatus::trading;
    overview.stockhold.holdings = {h};
    in.records.overview = overview;
    in.refetch = [this](app::Props, Currency currency) -> rt::Task<CurrencyRecords> {
      ++refetches;
      CurrencyRecords r;
      if (risk_error) {
        r.risk_error = risk_error;
      } else {
        api::AccountRiskInfo risk;
        risk.total_asset = d("1234");
        risk.main_currency = currency;
        r.risk = risk;
      }
      co_return r;
    };
    // The arms in their written order: a batch and a tick that are ready together are taken batch
    // first, as the scripts below expect (a random start would sometimes take the tick first and
    // leave the render to a tick the script never brings).
    in.rotation = [](std::size_t) -> std::size_t { return 0; };
    in.rates = std::make_shared<const ExchangeRates>(std::vector<ExchangeRate>{{7.85, hkd, 7.8, 7.9, usd}});
    in.store = &store;
    return in;
  }

  PortfolioView next_view() {
    auto message = rt::block_on(ctx, queue.receiver.receive());
    EXPECT_TRUE(message);
    auto* view = std::get_if<app::ViewPtr>(&*message);
    EXPECT_TRUE(view);
    return static_cast<const QueuedPortfolioView&>(**view).view();
  }
};

// The script runs beside the watch task; the test returns when the task has ended.
void run(Watch& w, std::function<rt::Task<void>()> script) {
  auto handle = rt::spawn(w.ctx.get_executor(), script());
  rt::block_on(w.ctx, portfolio_watch_task(w.inputs()));
}

TEST(PortfolioWatch, ManyHeldChangesWithinATickGiveOneRender) {
  Watch w;
  engine::log::LogCapture logs;
  set_price(w.store, "20");
  std::optional<PortfolioView> view;
  run(w, [&]() -> rt::Task<void> {
    // Let the watch task start (and arm its tick) before the clock moves: the context runs its
    // handlers in order on this one thread.
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    for (int i = 0; i < 1000; ++i) w.changes.insert(kHeld, {{group::trading, i % 2 ? "last_done" : "volume_rate"}});
    // Let the task take the changes before the tick is due: were both ready at once, the random
    // rotation could take the tick first, find the view clean, and leave the render to the next.
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    w.clock.advance(kWatchTick);
    auto message = co_await w.queue.receiver.receive();
    view = static_cast<const QueuedPortfolioView&>(*std::get<app::ViewPtr>(*message)).view();
    w.dispose.sender.notify();
  });
  ASSERT_TRUE(view);
  EXPECT_EQ(engine::util::display_decimal_text(view->stock_hold.at("US")[0].row.market_value), "200");
  EXPECT_FALSE(w.queue.receiver.try_receive());  // exactly one render
  EXPECT_TRUE(logs.contains("dispose portfolio: Props { account_channel: \"zq\", aaid: \"A1\", disable_cashes: false }"));
  // The pending notices of one counter were joined into one entry of the batch.
  EXPECT_TRUE(logs.contains("stock changed: [(ST/US/AAPL, [StockChange { group: QuoteTrading, name: \"volume_rate\" }, "
                            "StockChange { group: QuoteTrading, name: \"last_done\" }])]"));
}

TEST(PortfolioWatch, NewBaseCurrencyRendersTwiceAroundTheRefetch) {
  Watch w;
  std::vector<PortfolioView> views;
  run(w, [&]() -> rt::Task<void> {
    w.user.set(user_with_base(usd));
    for (int i = 0; i < 2; ++i) {
      auto message = co_await w.queue.receiver.receive();
      views.push_back(static_cast<const QueuedPortfolioView&>(*std::get<app::ViewPtr>(*message)).view());
    }
    w.dispose.sender.notify();
  });
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(w.refetches, 1);
  // First: the new currency with the old records (no risk record: made from the holdings, 10 × 10).
  EXPECT_EQ(views[0].props.currency, "USD");
  EXPECT_EQ(views[0].leverage.total_equity_balance.to_string(), "100.00");
  // Second: the refetched risk record.
  EXPECT_EQ(views[1].props.currency, "USD");
  EXPECT_EQ(views[1].leverage.total_equity_balance.to_string(), "1234.00");
}

TEST(PortfolioWatch, RefetchErrorEventEndsTheTask) {
  Watch w;
  engine::api::http::HttpError error;
  error.code = 402000;
  w.risk_error = engine::api::http::ApiError::http(error);
  auto in = w.inputs();
  w.user.set(user_with_base(usd));
  rt::block_on(w.ctx, portfolio_watch_task(std::move(in)));  // ends by itself
  auto first = w.queue.receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<app::ViewPtr>(*first));
  auto second = w.queue.receiver.try_receive();
  ASSERT_TRUE(second);
  const auto& event = std::get<app::ErrorEvent>(*second);
  EXPECT_EQ(event.kind, app::ErrorKind::trade_token_required);
  EXPECT_EQ(event.text, "zq");
  EXPECT_FALSE(w.queue.receiver.try_receive());
}

TEST(PortfolioWatch, WhichBatchesMarkTheView) {
  const auto other = counter("ST/US/TSLA");
  using Diff = StockChangesDiff;
  const struct {
    std::vector<Diff> batch;
    bool dirty;
  } cases[] = {
      {{Diff::update(other, {{group::trade_status, "trade_status"}})}, false},
      {{Diff::update(kHeld, {{group::trading, "volume_rate"}})}, false},
      {{Diff::update(kHeld, {{group::trade_status, "trade_status"}})}, true},
      {{Diff::insert(kHeld, {{group::pre_post, "last_done"}})}, true},
      {{Diff::replace({{other, {{group::created, ""}}}, {kHeld, {{group::over_night, "prev_close"}}}})}, true},
      {{Diff::replace({{kHeld, {{group::trading, "amount"}}}}), Diff::update(other, {{group::created, ""}})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_marks_dirty(c.batch, {kHeld}), c.dirty);
  EXPECT_FALSE(batch_marks_dirty(cases[2].batch, {}));
}

TEST(PortfolioWatch, TheTraceLineWritesTheBatch) {
  const auto other = counter("ST/HK/700");
  using Diff = StockChangesDiff;
  const struct {
    std::vector<Diff> batch;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{Diff::update(kHeld, {})}, "[(ST/US/AAPL, [])]"},
      {{Diff::replace({{other, {{group::created, ""}}}, {kHeld, {{group::released, ""}}}}),
        Diff::insert(kHeld, {{group::trade_status, "trade_status"}, {group::stock_data, "eps"}}),
        Diff::update(other, {{group::option_data, "open_interest"}, {group::pre_post, "last_done"},
                             {group::over_night, "prev_close"}})},
       "[(ST/HK/700, [StockChange { group: Whole(true), name: \"\" }]), "
       "(ST/US/AAPL, [StockChange { group: Whole(false), name: \"\" }]), "
       "(ST/US/AAPL, [StockChange { group: BasicData, name: \"trade_status\" }, "
       "StockChange { group: StockData, name: \"eps\" }]), "
       "(ST/HK/700, [StockChange { group: ExtraData, name: \"open_interest\" }, "
       "StockChange { group: QuotePrePost, name: \"last_done\" }, "
       "StockChange { group: QuoteNight, name: \"prev_close\" }])]"},
  };
  for (const auto& c : cases) EXPECT_EQ(stock_batch_debug(c.batch), c.text);
}

// The tick is due 300 ms after the one before, unless it was taken more than 5 ms late: then 300 ms
// after the moment it was taken. Driven from this thread with the watch task on the test context.
TEST(PortfolioWatch, ATickTakenLateMovesTheScheduleOnlyPastFiveMilliseconds) {
  using namespace std::chrono_literals;
  const struct {
    rt::Duration late;
    rt::Duration to_old_schedule;  // from the late tick to 600 ms
  } cases[] = {{4ms, 296ms}, {6ms, 294ms}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.late.count());
    Watch w;
    auto task = rt::spawn(w.ctx.get_executor(), portfolio_watch_task(w.inputs()));
    rt::settle(w.ctx);  // started: its tick is armed and the settings' first yield taken
    auto mark = [&] {
      w.changes.insert(kHeld, {{group::trading, "last_done"}});
      rt::settle(w.ctx);
    };
    auto view_within = [&](std::chrono::milliseconds bound) {
      bool got = false;  // the predicate is asked again at the end: it must not take a second view
      return rt::run_until(w.ctx, [&] { return got = got || w.queue.receiver.try_receive().has_value(); }, bound);
    };
    mark();
    w.clock.advance(kWatchTick + k.late);
    ASSERT_TRUE(view_within(20s));
    mark();
    w.clock.advance(k.to_old_schedule);  // 600 ms after the start
    if (k.late <= 5ms) {
      EXPECT_TRUE(view_within(20s)) << "the tick at 600 ms";
    } else {
      // Nothing is due before 300 ms after the late tick was taken.
      EXPECT_FALSE(view_within(50ms)) << "a tick at 600 ms";
      w.clock.advance(k.late);
      EXPECT_TRUE(view_within(20s)) << "the tick 300 ms after the late one";
    }
    w.dispose.sender.notify();
    ASSERT_TRUE(rt::run_until(w.ctx, [&] { return task.is_finished(); }));
  }
}

}  // namespace
}  // namespace engine_signal::portfolio
