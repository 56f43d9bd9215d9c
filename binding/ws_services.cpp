/*
 * Supplies the functions that other parts of the engine call through hooks, and registers them in
 * one step. Incoming text messages run through the receive loop, which uses the local dispatch
 * adapter to turn each into a push event for the sender it was given. The market-clear, remount
 * and language hooks look up the process-wide pair when they run, not when they are installed.
 */
#include "binding/ws_services.h"

#include <string>
#include <utility>
#include <vector>

#include "binding/app_js.h"
#include "engine-signal/portfolio/component.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/binary/connect.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/dual/market_clear_driver.h"
#include "engine/ws/text/packets/dispatch.h"
#include "engine/ws/text/private/private_event.h"
#include "engine/ws/text/receive/receive_loop.h"
#include "engine/ws/text/text_client.h"
#include "engine/ws/text/topics/auth_url.h"
#include "engine/ws/text/url_source.h"

namespace binding {
namespace {

namespace runtime = engine::runtime;
namespace text = engine::ws::text;
namespace dual = engine::ws::dual;

// Narrows the dispatcher's result to the loop's error type: whenever no event comes back, the
// caller sees the same kind, MemberInfoMissing, with its fixed message.
std::expected<engine::ws::binary::PushEvent, text::TextDispatchError> dispatch(std::string message) {
  auto event = text::packets::text_dispatch(std::move(message));
  if (event) return std::move(*event);
  return std::unexpected(text::TextDispatchError{text::TextDispatchError::Kind::MemberInfoMissing,
                                                 std::string(text::packets::MemberInfoMissing::message)});
}

runtime::Task<void> receive(runtime::Receiver<text::TransportEvent> messages,
                            runtime::Sender<engine::ws::binary::PushEvent> events) {
  text::TextHandlers handlers;
  handlers.dispatch = &dispatch;
  co_await text::text_receive_loop(std::move(messages), std::move(events), std::move(handlers));
}

runtime::Task<void> market_clear(engine::components::markets::MarketRegion region) {
  co_await dual::dual_market_clear_driver(dual::ensure_dual_ws(), dual::MarketClearNotice(region));
}

// Owner and counters are taken by value so that the coroutine frame owns them across suspension.
// The subscription type is always LIST, whatever the caller had before.
runtime::Task<void> remount(std::string owner, std::vector<engine::components::stock::Counter> counters) {
  co_await dual::ensure_dual_ws().remount(std::move(owner), std::move(counters),
                                           engine::components::stock::SubTypes::LIST);
}

// A language change tells the quote gateway through the binary socket of the current pair; the
// caller has entered the runtime. Before any pair exists there is no socket to tell.
void start_language_metadata(std::string language) {
  // Checked before spawning, because the task needs the socket's wire. The task is detached, so
  // the caller neither waits for it nor learns its outcome.
  auto binary = dual::ensure_dual_ws().binary();
  if (!binary) return;
  runtime::spawn(engine::ws::binary::set_language_metadata_task(binary->wire, std::move(language))).detach();
}

}  // namespace

// Being noexcept, a throw from any setter here would end the process.
void install_websocket_services() noexcept {
  install_language_metadata_start(&start_language_metadata);
  text::set_text_message_task(&receive);
  text::set_text_url_source_factory(&text::topics::text_auth_url_source);
  text::set_market_clear_driver(&market_clear);
  engine_signal::portfolio::install_remount_hook(&remount);
}

}  // namespace binding
