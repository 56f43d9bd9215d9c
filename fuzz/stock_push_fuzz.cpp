// Fuzz target: quote push bodies through decoding, conversion and the merges into a private
// stock store, with live K-line series registered for the counters the inputs name.
//
// The first byte picks the push command (102 to 108), the rest is the body. Checks beyond "no
// fault": every stored side stays ordered by level with one row per level, and no session keeps
// more than 1000 trades.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/components/stock/store/push_apply.h"

namespace {

using namespace engine::components::stock;

[[noreturn]] void fail(const char* what, std::string_view counter) {
  std::fprintf(stderr, "stock_push_fuzz: %s at %.*s\n", what, static_cast<int>(counter.size()), counter.data());
  std::abort();
}

template <class Rows>
bool strictly_ordered(const Rows& rows) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].price_level < rows[i].price_level)) return false;
  return true;
}

void check(const Stock& s) {
  for (const Quoting* q : {&s.trading, &*s.pre_post, &*s.over_night}) {
    if (!strictly_ordered(q->bid_depths) || !strictly_ordered(q->ask_depths)) fail("depth side out of order", s.counter.text());
    if (!strictly_ordered(q->bid_brokers) || !strictly_ordered(q->ask_brokers)) fail("broker side out of order", s.counter.text());
    if (q->trades.size() > kMaxTrades) fail("more than 1000 trades", s.counter.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One store across inputs, as the receive loop has; its change channel names what to check.
  static StockStore& store = *new StockStore();
  static auto& changes = *new engine::runtime::BroadcastReceiver<StockChangeMessage>(store.subscribe_stock_changes());
  if (size == 0) return 0;
  const std::uint32_t command = 102 + data[0] % 7;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)apply_push_body(store, command, body);
  while (true) {
    auto message = changes.try_receive();
    if (!message) {
      if (message.error() == engine::runtime::TryBroadcastError::lagged) continue;
      break;
    }
    const Counter& c = message->counter;
    if (auto stock = store.get(c)) check(*stock);
    // A live series for every counter seen, so that later price pushes move candles too.
    if (!store.registered(c)) store.register_kline(c, KlineSeries{});
  }
  return 0;
}
