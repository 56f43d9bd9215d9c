/*
 * Serves subscription commands from a channel, splitting each into a binary half that updates the
 * shared store and a text half that filters the topics first. Both halves are joined before the
 * next command is received, so a later release cannot overtake an earlier subscribe. A fault in
 * either half comes back out of the join and ends the loop.
 */
#include "engine/ws/text/topics/command.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/ws/text/topics/join_impl.h"

namespace engine::ws::text::topics {

namespace {

runtime::Task<void> subscribe_binary(components::stock::SubscriptionStore& store, const CommandOperations& operations,
                                     std::vector<SubscriptionEntry> entries) {
  // The store gets the entries before the next line moves the vector away; in the other order it
  // would see a moved-from list.
  store.add(js_subscription_owner, entries);
  co_await operations.binary_subscribe(std::move(entries));
}

runtime::Task<void> unsubscribe_binary(components::stock::SubscriptionStore& store, const CommandOperations& operations,
                                       std::vector<SubscriptionEntry> entries) {
  // Only the bits no other owner holds leave the binary socket.
  std::vector<SubscriptionEntry> released = store.release(js_subscription_owner, entries);
  co_await operations.binary_unsubscribe(std::move(released));
}

runtime::Task<void> text_half(const CommandOperations& operations, bool subscribe, std::vector<std::string> topics) {
  // The call below is made even if the filter leaves no topics, because topics still pending in
  // the state go out with it.
  auto wanted = text_subscribable_topics(std::move(topics));
  if (subscribe)
    (void)co_await operations.text_subscribe(std::move(wanted));
  else
    (void)co_await operations.text_unsubscribe(std::move(wanted));
}

}  // namespace

void bind_text_operations(CommandOperations& operations, TextTopicState& state, TextFrameSend send) {
  // Each callable keeps its own copy of `send` but only a reference to `state`.
  operations.text_subscribe = [&state, send](std::vector<std::string> topics) {
    return topics::text_subscribe(state, send, std::move(topics));
  };
  operations.text_unsubscribe = [&state, send](std::vector<std::string> topics) {
    return topics::text_unsubscribe(state, send, std::move(topics));
  };
}

runtime::Task<void> ws_command_task(components::stock::SubscriptionStore& store, CommandOperations operations,
                                    runtime::Receiver<SubscriptionUpdate> commands) {
  co_await operations.started();
  while (auto command = co_await commands.receive()) {
    auto binary = command->subscribe ? subscribe_binary(store, operations, std::move(command->entries))
                                     : unsubscribe_binary(store, operations, std::move(command->entries));
    auto text = text_half(operations, command->subscribe, std::move(command->topics));
    co_await detail::join_both(std::move(binary), std::move(text));
  }
}

}  // namespace engine::ws::text::topics
