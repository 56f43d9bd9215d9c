#include "engine/ws/dual/remount.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/test_support.h"

namespace engine::ws::dual {
namespace {

namespace asio = boost::asio;
using components::stock::SubscriptionStore;
using runtime::block_on;

Counter counter(const char* text) { return *components::stock::parse_counter(text); }
const SubTypes kList = SubTypes::from_bits(0x1);
const SubTypes kListDetail = SubTypes::from_bits(0x3);

struct Calls {
  std::vector<std::vector<Counter>> stocks, options;
  std::vector<std::vector<SubscriptionEntry>> subscribed, unsubscribed;
};

class FakeOperations final : public RemountOperations {
 public:
  Calls calls;
  runtime::Task<void> fetch_stock_list(std::vector<Counter> c) override {
    if (!c.empty()) calls.stocks.push_back(std::move(c));
    co_return;
  }
  runtime::Task<void> fetch_option_list(std::vector<Counter> c) override {
    if (!c.empty()) calls.options.push_back(std::move(c));
    co_return;
  }
  runtime::Task<void> subscribe(std::vector<SubscriptionEntry> e) override {
    if (!e.empty()) calls.subscribed.push_back(std::move(e));
    co_return;
  }
  runtime::Task<void> unsubscribe(std::vector<SubscriptionEntry> e) override {
    if (!e.empty()) calls.unsubscribed.push_back(std::move(e));
    co_return;
  }
  Calls take() { return std::exchange(calls, {}); }
};

struct Fixture {
  asio::io_context ctx;
  SubscriptionStore store;
  FakeOperations ops;
  Remounter remounter{store, ops};
  Calls run(const char* owner, std::vector<Counter> counters, SubTypes types = kList) {
    block_on(ctx, remounter.remount(owner, std::move(counters), types));
    return ops.take();
  }
};

TEST(Remount, ListsAndQuoteFetches) {
  Fixture f;
  const auto aapl = counter("ST/US/AAPL");
  const auto option = counter("OP/US/AAPL261218C10000");
  const auto tsla = counter("ST/US/TSLA");
  // Nothing held yet: every listed counter is subscribed, the repeated underlying twice; its quotes
  // are fetched once, options apart.
  auto calls = f.run("A1", {aapl, option, aapl});
  ASSERT_EQ(calls.subscribed.size(), 1u);
  EXPECT_EQ(calls.subscribed[0],
            (std::vector<SubscriptionEntry>{{aapl, kList}, {option, kList}, {aapl, kList}}));
  EXPECT_EQ(calls.stocks, (std::vector<std::vector<Counter>>{{aapl}}));
  EXPECT_EQ(calls.options, (std::vector<std::vector<Counter>>{{option}}));
  EXPECT_TRUE(calls.unsubscribed.empty());

  // Another owner holding AAPL too: nothing new to the union for AAPL.
  calls = f.run("B2", {aapl});
  EXPECT_EQ(calls.subscribed, (std::vector<std::vector<SubscriptionEntry>>{{{aapl, kList}}}));

  // A1 drops the option and adds TSLA; AAPL (named twice) is found once.
  calls = f.run("A1", {aapl, tsla, aapl});
  EXPECT_EQ(calls.subscribed, (std::vector<std::vector<SubscriptionEntry>>{{{tsla, kList}}}));
  EXPECT_EQ(calls.unsubscribed, (std::vector<std::vector<SubscriptionEntry>>{{{option, kList}}}));
  EXPECT_EQ(calls.stocks, (std::vector<std::vector<Counter>>{{aapl, tsla}}));
  EXPECT_TRUE(calls.options.empty());

  // More bits for AAPL: only the added ones go out; B2 still holds the list bit.
  calls = f.run("A1", {aapl, tsla}, kListDetail);
  EXPECT_EQ(calls.subscribed, (std::vector<std::vector<SubscriptionEntry>>{
                                  {{aapl, SubTypes::from_bits(0x2)}, {tsla, SubTypes::from_bits(0x2)}}}));
  EXPECT_TRUE(calls.unsubscribed.empty());

  // An empty list releases everything A1 held that nobody else holds.
  calls = f.run("A1", {}, kListDetail);
  ASSERT_EQ(calls.unsubscribed.size(), 1u);
  auto released = calls.unsubscribed[0];
  std::sort(released.begin(), released.end(),
            [](const auto& a, const auto& b) { return a.counter.text() < b.counter.text(); });
  EXPECT_EQ(released, (std::vector<SubscriptionEntry>{{aapl, SubTypes::from_bits(0x2)}, {tsla, kListDetail}}));
  EXPECT_TRUE(calls.stocks.empty());
}

TEST(Remount, UnchangedSetsRefreshQuotesOnceIn15Seconds) {
  runtime::ClockControl clock;
  Fixture f;
  const auto aapl = counter("ST/US/AAPL");
  EXPECT_EQ(f.run("A1", {aapl}).stocks.size(), 1u);  // lists not empty: no throttle, nothing recorded
  EXPECT_EQ(f.run("A1", {aapl}).stocks.size(), 1u);  // first unchanged remount: recorded now
  const struct {
    std::chrono::milliseconds advance;
    bool refreshed;
  } steps[] = {{std::chrono::milliseconds(14999), false},
               {std::chrono::milliseconds(1), true},
               {std::chrono::milliseconds(0), false},
               {std::chrono::milliseconds(15000), true}};
  for (const auto& s : steps) {
    clock.advance(s.advance);
    const auto calls = f.run("A1", {aapl});
    EXPECT_EQ(calls.stocks.size(), s.refreshed ? 1u : 0u) << s.advance.count();
    EXPECT_TRUE(calls.subscribed.empty());
  }
  // Another owner has its own turn.
  EXPECT_EQ(f.run("B2", {aapl}).stocks.size(), 1u);
  EXPECT_EQ(f.run("B2", {aapl}).stocks.size(), 1u);
  EXPECT_EQ(f.run("B2", {aapl}).stocks.size(), 0u);
  // An owner with nothing to release or subscribe is throttled before any request.
  EXPECT_EQ(f.run("C3", {}).stocks.size(), 0u);
  const auto empty = f.run("C3", {});
  EXPECT_TRUE(empty.stocks.empty() && empty.subscribed.empty() && empty.unsubscribed.empty());
}

}  // namespace
}  // namespace engine::ws::dual
