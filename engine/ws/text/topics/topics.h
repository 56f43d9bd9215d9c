// The text socket's topic requests: "sub" and "unsub" frames, and the three operations on the
// `TextTopicState` that send them.
//
//   text_subscribe(state, send, {"news_v2"})   // {"a":"sub","p":{"topics":["news_v2"]}}
//
// Each request carries every topic still waiting in its direction, not only the caller's, so a
// failed send is made good by the next request. `text_resubscribe` sends everything wanted again
// ("unsub", 500 ms on the engine clock, "sub") after the text socket reopened.
//
// Topics released while a "sub" is on its way are neither promoted to `subscribed` nor sent again
// by a resubscription; once the "sub" is out they get one more "unsub", so the gateway does not
// keep feeding a topic nobody wants (the release's own "unsub" may have gone out first).
//
// Sends go through a `TextFrameSend`, which the dual connection binds to its current text client's
// connection (`send_through_connection`) and tests may script. No lock is held across a send or
// the wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/runtime/poll.h"
#include "engine/ws/connection/connection.h"
#include "engine/ws/text/topics/topic_state.h"

namespace engine::ws::text::topics {

inline constexpr std::string_view client_log_target = "engine::ws::text::client";
inline constexpr std::string_view state_log_target = "engine::ws::text::state";
inline constexpr auto resubscribe_pause = std::chrono::milliseconds(500);

enum class RequestAction { sub, unsub };

// The one outgoing message of the text protocol.
struct Request {
  RequestAction action = RequestAction::sub;
  std::vector<std::string> topics;
};

// Compact JSON, keys in this order: {"a":"sub","p":{"topics":["news_v2","private"]}}.
std::string request_json(const Request& request);

// False for exactly "quote/sub_market_time" and "quote/sub_market_clear": those two are served by
// the binary socket and never reach the text socket.
bool is_text_subscribable_topic(std::string_view topic);
// The topics for which it is true, in their order.
std::vector<std::string> text_subscribable_topics(std::vector<std::string> topics);

// Hands one text frame to the text socket; 40005 when it has no transport.
using TextFrameSend = std::function<api::http::AsyncResult<void>(std::string frame)>;
// Sends through the connection that `current` yields at each call (none: 40005).
TextFrameSend send_through_connection(std::function<connection::ConnectionPtr()> current);

// Adds the topics and sends every pending one in a "sub"; true when nothing had to be sent or the
// send succeeded. A failure is logged ("fail to subscribe: {}") and leaves the topics pending.
runtime::Task<bool> text_subscribe(TextTopicState& state, TextFrameSend send, std::vector<std::string> topics);
// Releases the topics and sends every pending release in an "unsub"; true likewise. A failure is
// logged ("fail to unsubscribe: {}") and leaves them pending.
runtime::Task<bool> text_unsubscribe(TextTopicState& state, TextFrameSend send, std::vector<std::string> topics);
// Sends every wanted topic again: "unsub", then after 500 ms "sub" with those still wanted; on
// success they are all in `subscribed`. A failure is logged ("fail to resubscribe ws state: {}")
// and leaves the sets as they were.
runtime::Task<bool> text_resubscribe(TextTopicState& state, TextFrameSend send);

}  // namespace engine::ws::text::topics
