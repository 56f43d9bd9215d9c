/*
 * Turns changes in the wanted text topics into frames and moves topics between the sets of a
 * shared TextTopicState. The three operations share one rhythm: fix the outgoing list under the
 * lock, let the lock go, await the send, then lock again to record the outcome. Other tasks may
 * change the sets while a send is suspended, so the two subscribing operations check each topic
 * again afterwards and pass what was released meanwhile to unsubscribe_released.
 */
#include "engine/ws/text/topics/topics.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/api/http/error.h"
#include "engine/log/log.h"
#include "engine/runtime/timer.h"
#include "engine/util/json/write.h"

namespace engine::ws::text::topics {

namespace {

using api::http::Result;

const char* action_text(RequestAction action) { return action == RequestAction::sub ? "sub" : "unsub"; }

// One request: nothing for an empty list; otherwise the info line, then the frame.
runtime::Task<Result<void>> send_request(const TextFrameSend& send, RequestAction action,
                                         const std::vector<std::string>& topics) {
  if (topics.empty()) co_return Result<void>();
  if (action == RequestAction::sub)
    LOG_INFO(client_log_target, "text ws subscribing: {}", topics);
  else
    LOG_INFO(client_log_target, "text ws unsubscribing: {}", topics);
  Request request{action, topics};
  std::string frame = request_json(request);
  co_return co_await send(std::move(frame));
}

// After a "sub" with `sent` went out: the topics released since that list was fixed get one more
// "unsub". A failed one leaves them pending, so the next release sends them again.
runtime::Task<void> unsubscribe_released(TextTopicState& state, const TextFrameSend& send,
                                         const std::vector<std::string>& sent) {
  std::vector<std::string> released;
  {
    auto locked = state.lock();
    for (const auto& topic : sent)
      if (!locked.wanted(topic)) released.push_back(topic);
  }
  if (released.empty()) co_return;
  auto r = co_await send_request(send, RequestAction::unsub, released);
  auto locked = state.lock();
  // The sets may have moved again during this send: after a failure, a topic subscribed anew in
  // the meantime must not be queued for release.
  for (const auto& topic : released) {
    if (r)
      locked.pending_unsubscribe().erase(topic);
    else if (!locked.wanted(topic))
      locked.pending_unsubscribe().insert(topic);
  }
  if (!r) LOG_ERROR(state_log_target, "fail to unsubscribe: {}", api::http::api_error_display(r.error()));
}

}  // namespace

// An empty list still gives a complete frame with "topics":[], so keeping empty requests off the
// socket is up to the callers.
std::string request_json(const Request& request) {
  util::json::Writer w;
  w.begin_object();
  w.key("a");
  w.string(action_text(request.action));
  w.key("p");
  w.begin_object();
  w.key("topics");
  w.begin_array();
  for (const auto& topic : request.topics) w.string(topic);
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

// The comparison is exact: "Quote/sub_market_time" or a name with a trailing space passes.
bool is_text_subscribable_topic(std::string_view topic) {
  return topic != "quote/sub_market_time" && topic != "quote/sub_market_clear";
}

std::vector<std::string> text_subscribable_topics(std::vector<std::string> topics) {
  std::erase_if(topics, [](const std::string& t) { return !is_text_subscribable_topic(t); });
  return topics;
}

TextFrameSend send_through_connection(std::function<connection::ConnectionPtr()> current) {
  return [current = std::move(current)](std::string frame) -> api::http::AsyncResult<void> {
    // Asked for on each frame, so one sender keeps working after the connection is replaced. The
    // body reads current from the closure, which therefore has to outlive the running task; the
    // operations hold send by value for that long.
    auto c = current();
    if (!c) co_return std::unexpected(api::http::ws_not_ready_error());
    co_return co_await connection::send_to_connection(std::move(c), transport::WsMessage::text(std::move(frame)));
  };
}

runtime::Task<bool> text_subscribe(TextTopicState& state, TextFrameSend send, std::vector<std::string> topics) {
  std::vector<std::string> list;
  {
    auto locked = state.lock();
    for (const auto& topic : topics) {
      // A topic must not wait in both directions, or a later "unsub" would cancel the "sub" asked
      // for here.
      locked.pending_unsubscribe().erase(topic);
      locked.pending_subscribe().insert(topic);
    }
    list = locked.pending_subscribe().items();
  }
  if (list.empty()) co_return true;
  auto r = co_await send_request(send, RequestAction::sub, list);
  if (!r) {
    LOG_ERROR(state_log_target, "fail to subscribe: {}", api::http::api_error_display(r.error()));
    co_return false;
  }
  {
    // Only what is still pending: a topic released during the send stays released.
    auto locked = state.lock();
    for (const auto& topic : list)
      if (locked.pending_subscribe().erase(topic)) locked.subscribed().insert(topic);
  }
  // Its outcome does not change the answer, because the "sub" itself did go out.
  co_await unsubscribe_released(state, send, list);
  co_return true;
}

runtime::Task<bool> text_unsubscribe(TextTopicState& state, TextFrameSend send, std::vector<std::string> topics) {
  std::vector<std::string> list;
  {
    auto locked = state.lock();
    for (const auto& topic : topics) {
      // The topic leaves both sets before anything is sent, so a failed send does not bring it
      // back; only the pending release remains.
      locked.subscribed().erase(topic);
      locked.pending_subscribe().erase(topic);
      locked.pending_unsubscribe().insert(topic);
    }
    list = locked.pending_unsubscribe().items();
  }
  if (list.empty()) co_return true;
  auto r = co_await send_request(send, RequestAction::unsub, list);
  if (!r) {
    LOG_ERROR(state_log_target, "fail to unsubscribe: {}", api::http::api_error_display(r.error()));
    co_return false;
  }
  {
    auto locked = state.lock();
    // Only what this frame carried is settled; a topic that another call released during the send
    // is left to its own request.
    for (const auto& topic : list) locked.pending_unsubscribe().erase(topic);
  }
  co_return true;
}

runtime::Task<bool> text_resubscribe(TextTopicState& state, TextFrameSend send) {
  std::vector<std::string> list;
  {
    auto locked = state.lock();
    // Merged through a set, so a topic found in both sources is named once; "news_v2" subscribed
    // and "private" pending give ["news_v2","private"].
    TopicSet all;
    for (const auto& topic : locked.subscribed().items()) all.insert(topic);
    for (const auto& topic : locked.pending_subscribe().items()) all.insert(topic);
    list = all.items();
  }
  LOG_DEBUG(state_log_target, "resubscribe ws state: {}", list);
  if (list.empty()) co_return true;

  LOG_INFO(client_log_target, "text ws resubscribing: {}", list);
  // Not sent through send_request, which would add its own subscribing and unsubscribing log
  // lines.
  Request unsub{RequestAction::unsub, list};
  std::string unsub_frame = request_json(unsub);
  auto r = co_await send(std::move(unsub_frame));
  std::vector<std::string> still_wanted;
  if (r) {
    co_await runtime::sleep_for(resubscribe_pause);
    // A topic released during the wait is not asked for again.
    {
      auto locked = state.lock();
      for (const auto& topic : list)
        if (locked.wanted(topic)) still_wanted.push_back(topic);
    }
    // With everything released during the wait, r still holds the success of the "unsub", and the
    // call ends true without a "sub".
    if (!still_wanted.empty()) {
      Request sub{RequestAction::sub, still_wanted};
      std::string sub_frame = request_json(sub);
      r = co_await send(std::move(sub_frame));
    }
  }
  if (!r) {
    LOG_ERROR(state_log_target, "fail to resubscribe ws state: {}", api::http::api_error_display(r.error()));
    co_return false;
  }
  {
    auto locked = state.lock();
    for (const auto& topic : still_wanted) {
      // Skipping a topic released during the "sub" keeps it out of subscribed;
      // unsubscribe_released then tells the gateway.
      if (!locked.wanted(topic)) continue;
      locked.pending_unsubscribe().erase(topic);
      locked.pending_subscribe().erase(topic);
      locked.subscribed().insert(topic);
    }
  }
  co_await unsubscribe_released(state, send, still_wanted);
  co_return true;
}

}  // namespace engine::ws::text::topics
