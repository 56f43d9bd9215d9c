/*
 * Turns a market-clear notice into a delayed fetch of quotes for the counters it concerns. A
 * binary push reaches the installed starter, which spawns a detached driver; the driver draws a
 * delay, logs it, sleeps on the engine timer and then calls `dual_refresh` with a selection built
 * from the notice. The delay source and the starter are process-wide, so installing either one
 * affects whichever notices come later.
 */
#include "engine/ws/dual/market_clear_driver.h"

#include <random>

#include <fmt/format.h>

#include "engine/components/stock/store/stock_store.h"
#include "engine/helper/decode/duration.h"
#include "engine/log/log.h"
#include "engine/runtime/guarded.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timer.h"
#include "engine/ws/binary/push.h"

namespace engine::ws::dual {
namespace {

constexpr std::string_view log_target = "engine::ws::dual";

// A function-local static is built on first use, and that is thread-safe, so the source is ready
// even when asked for early in start-up.
runtime::Guarded<JitterSource>& installed_jitter() {
  static runtime::Guarded<JitterSource> source;
  return source;
}

std::chrono::milliseconds default_jitter() {
  // One generator per thread, because drawing changes its state without a lock; each is seeded
  // once.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(market_clear_jitter_min.count(), market_clear_jitter_max.count());
  return std::chrono::milliseconds(pick(generator));
}

void start_driver(DualWs& dual, std::vector<std::string> sub_markets) {
  MarketClearNotice notice(std::in_place_index<1>, std::move(sub_markets));
  // Detached, so nobody waits for the driver. It keeps `dual` by reference through the whole
  // delay, so the pair must live longer than that.
  runtime::spawn(dual_market_clear_driver(dual, std::move(notice))).detach();
}

}  // namespace

void set_market_clear_jitter_source(JitterSource source) {
  *installed_jitter().lock() = std::move(source);
}

std::chrono::milliseconds draw_market_clear_jitter() {
  // The source is copied under the lock and called after the lock is released, so a source may
  // itself replace the source without deadlock.
  JitterSource source = *installed_jitter().lock();
  return source ? source() : default_jitter();
}

std::string market_clear_notice_text(const MarketClearNotice& notice) {
  if (const auto* region = std::get_if<components::markets::MarketRegion>(&notice)) {
    return std::string(components::markets::market_region_name(*region));
  }
  const auto& names = std::get<std::vector<std::string>>(notice);
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  out += ']';
  return out;
}

RefreshSelection market_clear_selection(MarketClearNotice notice) {
  if (auto* region = std::get_if<components::markets::MarketRegion>(&notice)) {
    // The region is copied into the lambda because `notice` ends with this call while the
    // selection lives on.
    return [region = *region](std::vector<Counter> counters) {
      std::vector<Counter> picked;
      for (auto& c : counters) {
        if (components::markets::parse_market_region(components::stock::counter_market(c)) == region) {
          picked.push_back(std::move(c));
        }
      }
      return picked;
    };
  }
  return [names = std::get<std::vector<std::string>>(std::move(notice))](std::vector<Counter> counters) {
    std::vector<Counter> picked;
    auto it = counters.cbegin();
    // Each call continues from where `it` was left, and an empty result ends the loop, so the
    // picks keep the order of the counters.
    while (auto c = components::stock::stock_market_clear_check(it, counters.cend(), std::span(names))) {
      picked.push_back(*c);
    }
    return picked;
  };
}

runtime::Task<void> dual_market_clear_driver(DualWs& dual, MarketClearNotice notice) {
  const auto jitter = draw_market_clear_jitter();
  LOG_INFO(log_target, "receive market clear for {} with jitter {}", market_clear_notice_text(notice),
           helper::decode::duration::duration_display(jitter));
  co_await runtime::sleep_for(jitter);
  // The snapshot is taken inside this call, after the sleep: counters subscribed during the delay
  // are covered, and those released meanwhile are not fetched.
  auto refreshed = co_await dual_refresh(dual, market_clear_selection(std::move(notice)), false);
  if (!refreshed) LOG_ERROR(log_target, "fail to refresh quote: {}", api::http::api_error_display(refreshed.error()));
}

void install_market_clear_driver(DualWs& dual) {
  // Kept by reference until another starter is installed, so `dual` must live at least that long.
  binary::set_market_clear_starter([&dual](std::vector<std::string> sub_markets) {
    start_driver(dual, std::move(sub_markets));
  });
}

void install_default_market_clear_driver() {
  binary::set_market_clear_starter([](std::vector<std::string> sub_markets) {
    // The pair is looked up when a push arrives, so installing the default does not create it.
    start_driver(ensure_dual_ws(), std::move(sub_markets));
  });
}

}  // namespace engine::ws::dual
