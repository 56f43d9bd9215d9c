// The command task behind every JavaScript WebSocket client: once the one dual connection has been
// (re)opened with the client's new binary wire, text client and URLs, it applies the client's
// subscription commands, one at a time in the order sent, to both sockets.
//
// The dual connection's side of it sits behind `CommandOperations` (callables the dual connection
// binds to the end of its reopening, and to the binary socket's subscribe and unsubscribe);
// the "lumo" owner's bookkeeping in the `SubscriptionStore` and the text topics are done here.
//
//   auto [tx, rx] = runtime::Channel<SubscriptionUpdate>(runtime::unbounded);
//   runtime::spawn(ws_command_task(dual.subscription_store, std::move(operations), std::move(rx))).detach();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/stock/sub_types.h"
#include "engine/components/stock/subscription_store.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/poll.h"
#include "engine/ws/text/topics/topic_state.h"
#include "engine/ws/text/topics/topics.h"

namespace engine::ws::text::topics {

using components::stock::SubscriptionEntry;

// The owner key of the JavaScript clients' quote subscriptions.
inline constexpr std::string_view js_subscription_owner = "lumo";

// One command of a JavaScript client: quote entries for the binary socket and topics for the text
// socket, to subscribe or to release.
struct SubscriptionUpdate {
  std::vector<SubscriptionEntry> entries;
  bool subscribe = true;
  std::vector<std::string> topics;
};

struct CommandOperations {
  // Completes once the dual connection has taken the client's sockets: the previous ones closed
  // (and the subscription tables emptied), the client's binary wire and text client installed and
  // opened with its two URLs. That step runs in the dual connection's own order of opens and
  // closes; the commands are served only after it.
  std::function<runtime::Task<void>()> started;
  // Adds entries to the shared subscription state and subscribes the bits that became needed.
  std::function<runtime::Task<void>(std::vector<SubscriptionEntry>)> binary_subscribe;
  // Unsubscribes (counter, bits) pairs that no owner holds any more.
  std::function<runtime::Task<void>(std::vector<SubscriptionEntry>)> binary_unsubscribe;
  std::function<runtime::Task<bool>(std::vector<std::string>)> text_subscribe;
  std::function<runtime::Task<bool>(std::vector<std::string>)> text_unsubscribe;
};

// `text_subscribe` and `text_unsubscribe` of `state` through `send`, for `CommandOperations`.
// `state` must outlive every task the callables start.
void bind_text_operations(CommandOperations& operations, TextTopicState& state, TextFrameSend send);

// Waits for `started`; then one command at a time until every sender of the channel is gone.
// A command's binary and text halves run concurrently and are both awaited; their outcomes are
// logged by the operations and not used here. `store` must outlive the task.
runtime::Task<void> ws_command_task(components::stock::SubscriptionStore& store, CommandOperations operations,
                                    runtime::Receiver<SubscriptionUpdate> commands);

}  // namespace engine::ws::text::topics
