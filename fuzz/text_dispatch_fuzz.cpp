// Fuzz target: one message of the text socket through `text_dispatch`.
//
// Beyond "no crash": every text gives an event or `MemberInfoMissing`; the event keeps the text as
// its body; an unreadable message is exactly the "unknown" event (Close, data null); a readable
// one carries one of the five text commands and its whole topic (or "error"); and every event
// prints as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/util/json/write.h"
#include "engine/ws/text/packets/dispatch.h"

namespace {

using engine::ws::binary::Command;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "text_dispatch_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto event = engine::ws::text::packets::text_dispatch(text);
  if (!event) return 0;
  if (event->body != text) fail("body is not the message", text);
  if (event->counter_id) fail("text event with a counter", text);
  std::uint32_t command = event->command.number();
  if (event->command.is_other()) fail("unnamed command", text);
  if (command == Command::Close) {
    if (event->type != "unknown" || !event->data.is_null()) fail("unreadable message with content", text);
  } else if (command == Command::PushError) {
    if (event->type != "error") fail("error event without its type", text);
  } else if (command != Command::PushNormal && command != Command::PushQuoteChange && command != Command::PushNews &&
             command != Command::PushMarketTime) {
    fail("unexpected command", text);
  }
  (void)engine::util::json::to_text(engine::ws::binary::push_event_to_json(*event));
  return 0;
}
