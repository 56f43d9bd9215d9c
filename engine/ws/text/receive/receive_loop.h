// The receive task of one text socket: it reads what the socket's transport delivers, turns each
// text message into a `PushEvent` for JavaScript, shows it to the private-event handler first, and
// flushes the private events on a 2 s tick.
//
//   TextChannels ch;
//   // the message sender goes to the text socket's Connection, the state sender and cell stay with
//   // the client, the event and state receivers go to whoever shows events to JavaScript:
//   start_text_receive_task(std::move(ch.messages.receiver), std::move(ch.events.sender), handlers);
//
// Each turn waits for the first of, in this fixed order: the next message, the next tick, the
// event receiver going away. So a message already waiting is always taken before a due tick or the
// end. A message is handled completely (read, turned into an event, handed on) before the next one
// is taken; a full event channel holds the task (nothing is dropped, and the message channel fills
// behind it). A closed and empty message channel only leaves that source out: the task runs on its
// ticks until the event receiver goes. Logs go to "engine::ws::text::client".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "engine/runtime/channel.h"
#include "engine/runtime/poll.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/watch.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/connection/state.h"
#include "engine/ws/text/private/private_event.h"
#include "engine/ws/transport/message.h"

namespace engine::ws::text {

inline constexpr std::string_view client_log_target = "engine::ws::text::client";

inline constexpr std::size_t text_message_channel_capacity = 1024;
inline constexpr std::size_t text_event_channel_capacity = 1024;
inline constexpr std::size_t text_state_channel_capacity = 4;
inline constexpr auto text_tick_period = std::chrono::seconds(2);

// The channels of one text client: received socket items in, events out, connection states out,
// and the connection layer's two-byte state cell (starting at 0, with no receiver of its own).
struct TextChannels {
  TextChannels();

  runtime::Channel<transport::TransportEvent> messages{text_message_channel_capacity};
  runtime::Channel<binary::PushEvent> events{text_event_channel_capacity};
  runtime::Channel<connection::ConnectionState> states{text_state_channel_capacity};
  runtime::WatchSender<std::uint16_t> state_cell;
};

// Why one text message gave no event.
struct TextDispatchError {
  enum class Kind : std::uint8_t {
    MemberInfoMissing,  // the back-end's "member id empty" notice
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

// What the task does with one message and one event; the real handlers are the text dispatch
// and `text_private_event`, tests put fakes in.
struct TextHandlers {
  std::function<std::expected<binary::PushEvent, TextDispatchError>(std::string text)> dispatch;
  std::function<void(const binary::PushEvent&, PendingPrivateEvents&)> private_event = &text_private_event;
};

// The task itself; it ends (with "exit text message task") once the event receiver is gone. Its
// tick timer runs on the executor it is started on.
runtime::Task<void> text_receive_loop(runtime::Receiver<transport::TransportEvent> messages,
                                      runtime::Sender<binary::PushEvent> events, TextHandlers handlers);

// Starts the task, detached, on the engine runtime.
void start_text_receive_task(runtime::Receiver<transport::TransportEvent> messages,
                             runtime::Sender<binary::PushEvent> events, TextHandlers handlers);

}  // namespace engine::ws::text
