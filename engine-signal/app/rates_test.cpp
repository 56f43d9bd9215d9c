/*
 * Drives the exchange-rate cache against a test back-end whose answers each test picks. A lookup
 * blocks until it has a table; the tests then compare table pointers and count requests to tell a
 * cache hit from a new load. The cache is process-wide, so it is emptied before each test, and the
 * back-end object has to outlive the lookups made against it.
 */
#include "engine-signal/app/rates.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/app_test_support.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::app {
namespace {

using namespace std::chrono_literals;
using mc::testing::HttpReply;
using testing::eventually;
using testing::TestBackend;

ExchangeRatesPtr lookup(std::string channel) { return rt::run(exchange_rates_for(std::move(channel))); }

class RatesTest : public ::testing::Test {
 protected:
  RatesTest() { reset_exchange_rates_cache(); }

  // A back-end installed as the shared client, with the given answers.
  std::unique_ptr<TestBackend> backend(HttpReply rates, HttpReply currencies) {
    auto b = std::make_unique<TestBackend>();
    b->install();
    b->server.on("/v3/portfolio/asset/getexchangerates", std::move(rates));
    b->server.on("/v1/portfolio/currency/list", std::move(currencies));
    return b;
  }
  static HttpReply rates() { return TestBackend::ok(std::string(testing::rates_json)); }
  static HttpReply currencies() { return TestBackend::ok(std::string(testing::currency_list_json)); }
};

TEST_F(RatesTest, TheFirstLookupLoadsBothAnswersAndLaterOnesSendNothing) {
  auto b = backend(rates(), currencies());
  auto table = lookup("zq");
  ASSERT_EQ(table->rates().size(), 1u);  // the "am" rates only
  EXPECT_EQ(table->rates()[0].bid_rate, 7.8);
  EXPECT_EQ(table->account_channel(), "zq");
  ASSERT_EQ(table->currencies().size(), 1u);
  auto requests = b->server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/v3/portfolio/asset/getexchangerates");
  EXPECT_EQ(requests[1].path(), "/v1/portfolio/currency/list");
  for (const auto& r : requests) EXPECT_EQ(r.header("account-channel"), std::optional<std::string>("zq"));

  // Pointer equality: the cache hands out the same shared table, not an equal copy.
  EXPECT_EQ(lookup("zq"), table);
  EXPECT_EQ(probe_exchange_rates("zq"), table);
  EXPECT_EQ(b->server.request_count(), 2u);

  // The render's probe of a channel never loaded: the empty table, nothing sent, nothing cached.
  auto probed = probe_exchange_rates("lb");
  EXPECT_TRUE(probed->rates().empty());
  // An empty channel rather than "lb" shows that this is the shared empty table, not one made for
  // the channel asked for.
  EXPECT_EQ(probed->account_channel(), "");
  EXPECT_EQ(b->server.request_count(), 2u);
}

TEST_F(RatesTest, FailuresTable) {
  struct Case {
    HttpReply rates;
    HttpReply currencies;
    std::size_t rates_kept;
    std::size_t currencies_kept;
    bool cached;
    std::size_t requests;  // of the first lookup
    std::string line_start;
  };
  // A failed or unreadable rates answer ends the load after one request, so the currency list is
  // never asked for. In the last row the answer holds only "lb": "zq" gets no rates, yet the load
  // succeeds and is cached.
  std::vector<Case> cases = {
      {HttpReply::json("down", 500), currencies(), 0, 0, false, 1, "fail to load exchanges for zq: "},
      {TestBackend::ok(R"({"universal_exchanges": {"zq": {"spec_exchanges": {"am": {"exchanges": [[1, "HKD", "7.8", 1, "USD"]]}}}}})"),
       currencies(), 0, 0, false, 1, "fail to load exchanges for zq: fail to unmarshal json response"},
      {rates(), HttpReply::json("down", 500), 1, 0, true, 2, "fail to fetch currency list: "},
      {TestBackend::ok(R"({"universal_exchanges": {"lb": {"spec_exchanges": {}}}})"), currencies(), 0, 1, true, 2, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.requests);
    // Every row looks up "zq", so a table cached by the row before would hide this row's answers.
    reset_exchange_rates_cache();
    auto b = backend(std::move(c.rates), std::move(c.currencies));
    engine::log::LogCapture capture;
    auto table = lookup("zq");
    EXPECT_EQ(table->rates().size(), c.rates_kept);
    EXPECT_EQ(table->currencies().size(), c.currencies_kept);
    EXPECT_EQ(b->server.request_count(), c.requests);
    std::vector<std::string> errors;
    for (const auto& e : capture.events())
      if (e.level == engine::log::Level::error) errors.push_back(e.message);
    if (c.line_start.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.line_start)) << errors[0];
    }
    (void)lookup("zq");
    // A second lookup shows whether the first was cached: a failed rates load goes from 1 request
    // to 2, a cached one stays at 2.
    EXPECT_EQ(b->server.request_count(), c.cached ? c.requests : 2 * c.requests);
  }
}

// An entry is fresh up to 14399 s; from 14400 s it is still handed out and one reload starts, even
// when many lookups see it stale while the reload is on its way.
TEST_F(RatesTest, StaleEntriesAreUsedWhileOneReloadRuns) {
  engine::runtime::ClockControl clock;
  mc::testing::Gate late;
  auto b = std::make_unique<TestBackend>();
  b->install();
  std::atomic<int> calls{0};
  b->server.on("/v3/portfolio/asset/getexchangerates", [&](const mc::testing::HttpRequest&) {
    HttpReply reply = rates();
    // The first load is answered at once; from the second on the answer waits for the gate, which
    // keeps the reload in flight while the lookups below run.
    if (calls++ > 0) reply.hold_head = late;
    return reply;
  });
  b->server.on("/v1/portfolio/currency/list", currencies());
  auto table = lookup("zq");

  clock.advance(14399s);
  EXPECT_EQ(lookup("zq"), table);
  EXPECT_FALSE(exchange_rates_reloading("zq"));

  // 14399 s + 1 s is exactly the ttl, and `stale` compares with >=, so the entry turns stale here.
  clock.advance(1s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lookup("zq"), table);
  EXPECT_EQ(probe_exchange_rates("zq"), table);
  EXPECT_TRUE(exchange_rates_reloading("zq"));
  late.open();
  // The reload replaces the entry in the background, so a lookup made before it ends could still
  // return the old table.
  ASSERT_TRUE(eventually([&] { return !exchange_rates_reloading("zq"); }));
  auto fresh = lookup("zq");
  // `table` is still held here, so its address cannot be reused and a different pointer proves a
  // new table.
  EXPECT_NE(fresh, table);
  // One first load and one reload, although five lookups and a probe saw the stale entry.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(make_cache_entry(fresh).ttl, std::chrono::seconds(14400));
}

}  // namespace
}  // namespace engine_signal::app
