/*
 * Runs one coroutine per text socket that turns received items into push events. The loop picks
 * what is ready and passes each item to `handle_message`, which logs and drops it or dispatches it
 * and sends the event. Private events queued along the way collect in a list owned by the loop,
 * which a later tick flushes. Only the loss of the event receiver ends the loop; bad items and
 * failed sends are just logged.
 */
#include "engine/ws/text/receive/receive_loop.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "engine/log/log.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/select.h"

namespace engine::ws::text {

namespace {

using binary::PushEvent;
using transport::TransportEvent;

runtime::WatchSender<std::uint16_t> new_state_cell() {
  runtime::Watch<std::uint16_t> cell(0);
  return std::move(cell.sender);  // the cell's own receiver goes here
}

// Handles one received item completely; the event, if any, is sent before this returns.
runtime::Task<void> handle_message(TransportEvent message, runtime::Sender<PushEvent>& events,
                                   const TextHandlers& handlers, PendingPrivateEvents& pending) {
  switch (message.kind) {
    case TransportEvent::Kind::Binary:
      LOG_ERROR(client_log_target, "text websocket doesn't support binary message");
      co_return;
    case TransportEvent::Kind::Error:
      LOG_ERROR(client_log_target, "text websocket closed with {}", message.error.text);
      co_return;
    case TransportEvent::Kind::Text:
      break;
  }
  auto dispatched = handlers.dispatch(std::move(message.data));
  if (!dispatched) {
    if (dispatched.error().kind == TextDispatchError::Kind::MemberInfoMissing)
      LOG_ERROR(client_log_target, "text websocket connected without member info");
    else
      LOG_ERROR(client_log_target, "fail to parse text response: {}", dispatched.error().text);
    co_return;
  }
  PushEvent event = std::move(*dispatched);
  // Must come before the send, which moves the event away.
  if (handlers.private_event) handlers.private_event(event, pending);
  // While this waits for room in a full channel, the loop takes no ticks, so queued private events
  // wait too.
  auto sent = co_await events.send(std::move(event));
  if (!sent) LOG_ERROR(client_log_target, "fail to send event: {}", "channel closed");
}

}  // namespace

TextChannels::TextChannels() : state_cell(new_state_cell()) {}

runtime::Task<void> text_receive_loop(runtime::Receiver<TransportEvent> messages, runtime::Sender<PushEvent> events,
                                      TextHandlers handlers) {
  PendingPrivateEvents pending;
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval ticks(executor, text_tick_period);
  runtime::ReceiverGone<PushEvent> receiver_gone(events);
  // Once the channel is closed and drained, its receive would be ready at every turn and, being
  // first in the select, would starve the ticks and the end check.
  bool messages_open = true;
  for (;;) {
    std::optional<TransportEvent> message;
    if (messages_open) {
      auto next = co_await runtime::select(messages, ticks, receiver_gone);
      if (next.index() == 0) {
        message = std::move(std::get<0>(next));
        if (!message) {
          messages_open = false;  // closed and drained: only the tick and the end are left
          continue;
        }
      } else if (next.index() == 1) {
        flush_private_events(pending, std::get<1>(next));
        continue;
      } else {
        break;
      }
    } else {
      // Without the messages source the indexes shift down: 0 is the tick, 1 the lost receiver.
      auto next = co_await runtime::select(ticks, receiver_gone);
      if (next.index() == 1) break;
      flush_private_events(pending, std::get<0>(next));
      continue;
    }
    // `message` holds a value here, since every other path has continued or broken out.
    co_await handle_message(std::move(*message), events, handlers, pending);
  }
  LOG_INFO(client_log_target, "exit text message task");
}

void start_text_receive_task(runtime::Receiver<TransportEvent> messages, runtime::Sender<PushEvent> events,
                             TextHandlers handlers) {
  // The coroutine takes its arguments by value, so the detached task owns them after this function
  // returns.
  runtime::spawn(text_receive_loop(std::move(messages), std::move(events), std::move(handlers))).detach();
}

}  // namespace engine::ws::text
