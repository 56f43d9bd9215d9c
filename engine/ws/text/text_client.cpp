/*
 * Builds the text socket's client: three channels, a plain connection that gets the sending ends
 * for states and messages, and a detached task that owns the message receiver and the event
 * sender. The task's body comes from a process-wide slot behind a lock; when the slot is empty, a
 * placeholder discards messages until the event receiver goes. The slot is read once per start, so
 * a later change does not reach clients already running.
 */
#include "engine/ws/text/text_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/log/log.h"
#include "engine/runtime/guarded.h"
#include "engine/runtime/spawn.h"

namespace engine::ws::text {
namespace {

namespace asio = boost::asio;
constexpr std::string_view log_target = "engine::ws::text::client";

// Created on first use, so it is ready even for a caller that runs during static initialisation.
runtime::Guarded<TextMessageTask>& installed_task() {
  static runtime::Guarded<TextMessageTask> task;
  return task;
}

runtime::Task<void> drop_until_ended(runtime::Receiver<TransportEvent> messages,
                                     runtime::Sender<binary::PushEvent> events) {
  while (auto message = co_await messages.receive()) {
  }
  // No more messages can come; the task still lives as long as somebody reads its events.
  co_await events.closed();
}

// Keeps the installed function (and what its lambda captured) alive while its task runs.
runtime::Task<void> run_installed(TextMessageTask task, runtime::Receiver<TransportEvent> messages,
                                  runtime::Sender<binary::PushEvent> events) {
  co_await task(std::move(messages), std::move(events));
}

}  // namespace

void set_text_message_task(TextMessageTask task) {
  *installed_task().lock() = std::move(task);
}

runtime::Task<void> drop_text_messages(runtime::Receiver<TransportEvent> messages,
                                       runtime::Sender<binary::PushEvent> events) {
  using namespace asio::experimental::awaitable_operators;
  // The first operand below moves `events` away, so the second needs its own sender, copied
  // beforehand.
  auto watcher = events;
  // The side that ends first cancels the other, so a gone event receiver ends the task even in the
  // middle of a wait for messages.
  co_await (drop_until_ended(std::move(messages), std::move(events)) || watcher.closed());
  LOG_INFO(log_target, "exit text message task");
}

StartedTextClient text_client_start(transport::ConnectOptions connect_options) {
  auto [state_tx, state_rx] = runtime::Channel<ConnectionState>(connection::state_channel_capacity);
  auto [message_tx, message_rx] = runtime::Channel<TransportEvent>(connection::message_channel_capacity);
  auto [event_tx, event_rx] = runtime::Channel<binary::PushEvent>(event_channel_capacity);
  auto client = std::make_shared<TextClient>();
  client->connection = connection::new_connection(connection::ConnectionKind::Plain, std::move(state_tx),
                                                  std::move(message_tx), std::move(connect_options));
  // A copy, so the lock is held for this statement only and not while the task runs.
  TextMessageTask task = *installed_task().lock();
  auto body = task ? run_installed(std::move(task), std::move(message_rx), std::move(event_tx))
                   : drop_text_messages(std::move(message_rx), std::move(event_tx));
  runtime::spawn(std::move(body)).detach();
  return StartedTextClient{std::move(client), std::move(event_rx), std::move(state_rx)};
}

}  // namespace engine::ws::text
