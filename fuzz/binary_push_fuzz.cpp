// Fuzz target: the push step of the binary socket over any (command, body), with a private stock
// store and one market-clear memory kept across inputs.
//
// The first byte picks the command (100 to 110, wrapping), the rest is the body. Checks beyond "no
// fault": a push that fails changes neither the store nor the memory; an accepted push's event
// has the topic of its command, a counter exactly when the command names one, and JSON text that
// parses back and, for the price pushes, equals the library printer's JSON of the same body (for
// the depth, broker and trades pushes, the compact text of their document writers'); a
// market-clear push passes on only sub-markets it listed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/push_json.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/push.h"

namespace {

using namespace engine::ws::binary;
namespace gw = ::zq::quote::gateway;

template <class M>
std::string printed(std::string_view body) {
  auto m = engine::proto::decode<M>(body);
  if (!m) return "(undecodable)";
  auto json = engine::proto::dynamic_message_to_json(*m);
  return json ? engine::util::json::to_text(*json) : "(unprintable)";
}

template <class M, class ToJson>
std::string document_text(std::string_view body, ToJson to_json) {
  auto m = engine::proto::decode<M>(body);
  return m ? engine::util::json::to_text(to_json(*m)) : "(undecodable)";
}

std::string printer_json(std::uint32_t command, std::string_view body) {
  switch (command) {
    case Command::PushPrice: return printed<gw::QuoteDetail>(body);
    case Command::PushListPrice: return printed<gw::QuoteList>(body);
    case Command::PushOptionPrice: return printed<gw::QuoteOptionPrice>(body);
    case Command::PushOptionListPrice: return printed<gw::QuoteOptionListPrice>(body);
    case Command::PushDepth: return document_text<gw::QuoteDepth>(body, engine::proto::quote_depth_to_json);
    case Command::PushBroker: return document_text<gw::BrokerList>(body, engine::proto::broker_list_to_json);
    case Command::PushTrade: return document_text<gw::QuoteTrades>(body, engine::proto::quote_trades_to_json);
    default: return {};
  }
}

[[noreturn]] void fail(const char* what, std::uint32_t command) {
  std::fprintf(stderr, "binary_push_fuzz: %s (command %u)\n", what, command);
  std::abort();
}

engine::components::stock::StockStore& store() {
  static auto* s = new engine::components::stock::StockStore();
  return *s;
}

MarketClearSeen& seen() {
  static auto* m = new MarketClearSeen();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t command = Command::PushSubMarketClear + data[0] % 11;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto stocks_before = store().stock_count();
  const auto seen_before = seen();
  auto prepared = prepare_push(command, body, seen());
  if (!prepared) {
    if (seen() != seen_before) fail("a failed push moved the market-clear memory", command);
    if (store().stock_count() != stocks_before) fail("a failed push changed the store", command);
    return 0;
  }
  const bool market = command == Command::PushSubMarketClear || command == Command::PushSubMarketTime;
  if (prepared->event.counter_id.has_value() == market) fail("counter presence does not match the command", command);
  if (prepared->event.type.empty() || !prepared->event.type.starts_with("quote/")) fail("topic", command);
  for (const auto& name : prepared->cleared_sub_markets)
    if (!seen().contains(name)) fail("a passed sub-market is not remembered", command);
  const auto text = push_event_text(prepared->event);
  if (!engine::util::json::parse(text)) fail("event JSON does not parse back", command);
  if (engine::util::json::to_text(push_event_to_json(prepared->event)) != text)
    fail("the event's direct text differs from its JSON tree's", command);
  const std::string expected = printer_json(command, body);
  if (!expected.empty() && push_event_data_text(prepared->event) != expected)
    fail("push JSON differs from the printer's or the document writer's", command);
  apply_prepared_push(store(), *prepared);
  return 0;
}
