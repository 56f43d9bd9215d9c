// Fuzz target: the private-event handler of the text channel over arbitrary notices.
//
// The first byte picks the event type ("private", "watchlist/groups", "quote/marketclear" or
// another topic) and whether the process counts as the trading-terminal edition; the rest, up to
// the first newline, is a JSON pointer looked up in the data, and after it the data's JSON text.
// Checks beyond "no fault": a flush far enough ahead empties the pending list, equal events are
// never pending twice, and no market-clear entry is ever broadcast.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/runtime/clock.h"
#include "engine/util/json/parse.h"
#include "engine/ws/text/private/private_event.h"

namespace {

using namespace engine::ws::text;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "text_private_event_fuzz: %s\n", what);
  std::abort();
}

bool qrn = false;
bool qrn_check() { return qrn; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto& subscriber = *new engine::runtime::BroadcastReceiver<PrivateEvent>(subscribe_private_events());
  static const bool installed = [] {
    set_qrn_edition_check(&qrn_check);
    return true;
  }();
  (void)installed;
  if (size == 0) return 0;
  static constexpr std::string_view types[] = {"private", "watchlist/groups", "quote/marketclear", "quote/marketclear/x"};
  qrn = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto newline = rest.find('\n');
  const std::string_view pointer = newline == std::string_view::npos ? std::string_view() : rest.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? rest : rest.substr(newline + 1);

  auto value = engine::util::json::parse(text);
  if (!value) return 0;
  (void)json_pointer_get(*value, pointer);

  engine::ws::binary::PushEvent event;
  event.type = std::string(types[data[0] % 4]);
  event.body = std::string(text);
  event.data = std::move(*value);
  PendingPrivateEvents pending;
  text_private_event(event, pending);
  text_private_event(event, pending);  // a repeat queues nothing new
  for (std::size_t i = 0; i < pending.size(); ++i)
    for (std::size_t j = i + 1; j < pending.size(); ++j)
      if (pending.entries()[i].event == pending.entries()[j].event) fail("equal events pending twice");
  flush_private_events(pending, engine::runtime::EngineClock::now() + std::chrono::seconds(601));
  if (!pending.empty()) fail("due entries left pending");
  while (auto v = subscriber.try_receive())
    if (std::holds_alternative<MarketClear>(*v)) fail("market clear broadcast");
  return 0;
}
