// Test support for the App: a back-end serving the rates routes, and a stub component task that
// counts its runs and its live instances and queues one view per run. For tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/app.h"
#include "engine-signal/app/rates.h"
#include "engine/components/user/test_backend.h"
#include "engine/runtime/select.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::app::testing {

using engine::components::user::testing::TestBackend;

class StubView final : public View {
 public:
  StubView(std::string aaid, int run) : aaid_(std::move(aaid)), run_(run) {}
  const std::string& aaid() const override { return aaid_; }
  void write_json(std::string& out) const override { out += "{\"run\":" + std::to_string(run_) + "}"; }

 private:
  std::string aaid_;
  int run_;
};

struct Stub {
  std::atomic<int> runs{0};
  std::atomic<int> live{0};
  std::atomic<int> started{0};
};

inline rt::Task<void> serve(std::shared_ptr<Stub> stub, ComponentContext ctx) {
  ++stub->live;
  ++stub->started;
  struct Down {
    Stub& stub;
    ~Down() { --stub.live; }
  } down{*stub};
  // Like a watch task: a live listener of the dispose signal while it runs.
  auto listener = ctx.dispose.subscribe();
  Props props;
  for (;;) {
    auto next = co_await rt::select(ctx.props, ctx.runs);
    if (next.index() == 0) {
      auto& value = std::get<0>(next);
      if (!value) co_return;
      props = *value;
      continue;
    }
    if (!std::get<1>(next)) co_return;
    int run = ++stub->runs;
    AppMessage message = std::make_shared<StubView>(props.aaid, run);
    auto sent = co_await ctx.messages.send(std::move(message));
    if (!sent) co_return;
  }
}

inline ComponentTask stub_task(std::shared_ptr<Stub> stub) {
  return [stub](ComponentContext ctx) { return serve(stub, std::move(ctx)); };
}

using engine::runtime::eventually;

inline constexpr std::string_view rates_json = R"({"universal_exchanges": {"zq": {"spec_exchanges": {
    "am": {"exchanges": [{"average_rate": 7.8, "base_currency": "HKD", "bid_rate": 7.8, "offer_rate": 7.9, "other_currency": "USD"}]},
    "pm": {"exchanges": [{"average_rate": 1, "base_currency": "HKD", "bid_rate": 1, "offer_rate": 1, "other_currency": "CNH"}]}}}}})";

inline constexpr std::string_view currency_list_json = R"({"configs": [{"currency": "HKD", "currency_iso": "HKD",
    "symbol": "$", "icon": "", "logo": "", "abbreviation_multi_name": "", "multi_name": "", "min_exchange_amount": 1,
    "min_withdrawal_amount": 1, "exchange_rate_precision": 4, "amount_precision": 2, "amount_round_mode": "",
    "account_channel": "zq", "json_config": "{}"}]})";

// A back-end with the rate routes, installed as the shared client; an empty rates cache; the stub
// installed as the component task.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    backend.install();
    backend.server.on("/v3/portfolio/asset/getexchangerates", TestBackend::ok(std::string(rates_json)));
    backend.server.on("/v1/portfolio/currency/list", TestBackend::ok(std::string(currency_list_json)));
    reset_exchange_rates_cache();
    install_component_task(stub_task(stub));
  }
  ~AppFixture() override { install_component_task(nullptr); }

  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : backend.server.requests()) n += r.path() == path ? 1 : 0;
    return n;
  }

  TestBackend backend;
  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
};

}  // namespace engine_signal::app::testing
