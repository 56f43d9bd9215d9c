#include "binding/console_timestamp.h"

#include <utility>

#include "binding/js.h"
#include "engine/runtime/oneshot.h"

namespace binding {
namespace {

// JavaScript thread: the call itself. No value means an exception is pending.
std::optional<std::string> call_time_stamp(napi_env env, const std::string& first, const std::string& second) {
  napi_value console = js_get_property(env, js_global(env), "console");
  if (!console) return std::nullopt;
  napi_valuetype type = js_typeof(env, console);
  if (type != napi_object) {
    js_throw_type_error(env, downcast_message("object"));
    return std::nullopt;
  }
  napi_value time_stamp = js_get_property(env, console, "timeStamp");
  if (!time_stamp) return std::nullopt;
  if (js_typeof(env, time_stamp) != napi_function) {
    js_throw_type_error(env, downcast_message("function"));
    return std::nullopt;
  }
  CallArgs args;
  args.push(js_new_string(env, first));
  args.push(js_new_string(env, second));
  napi_value result = call_js_function(env, time_stamp, console, args);
  if (!result) return std::nullopt;
  if (js_typeof(env, result) != napi_string) {
    js_throw_type_error(env, downcast_message("string"));
    return std::nullopt;
  }
  return js_string_argument(env, result);
}

}  // namespace

std::expected<Completion<std::string>, SendError> console_timestamp(const Channel& channel, std::string first,
                                                                    std::string second) {
  return channel.call<std::string>([first = std::move(first), second = std::move(second)](napi_env env) {
    return call_time_stamp(env, first, second);
  });
}

std::string_view error_text(ConsoleTimestampError error) {
  switch (error) {
    case ConsoleTimestampError::send_failed:
      return SendError::text;
    case ConsoleTimestampError::threw:
      return join_error_text(JoinError::threw);
    case ConsoleTimestampError::faulted:
      break;
  }
  return join_error_text(JoinError::faulted);
}

engine::runtime::Task<std::expected<std::string, ConsoleTimestampError>> console_timestamp_async(const Channel& channel,
                                                                                                 std::string first,
                                                                                                 std::string second) {
  using Result = Completion<std::string>::Result;
  // Sent before the first suspension: `channel` only has to live until the wait starts.
  auto completion = console_timestamp(channel, std::move(first), std::move(second));
  if (!completion) co_return std::unexpected(ConsoleTimestampError::send_failed);

  // The completion fires on the JavaScript thread; the oneshot carries it to this task's executor.
  // When the wait was cancelled the receiver is gone and the send hands the result back, which is
  // then dropped with the callback.
  engine::runtime::Oneshot<Result> oneshot;
  auto forward = [sender = std::move(oneshot.sender)](Result result) mutable {
    (void)sender.send(std::move(result));
  };
  completion->on_ready(std::move(forward));

  std::optional<Result> received = co_await oneshot.receiver.receive();
  // No result at all: the completion was released without being completed.
  if (!received) co_return std::unexpected(ConsoleTimestampError::faulted);
  if (!*received)
    co_return std::unexpected(received->error() == JoinError::threw ? ConsoleTimestampError::threw
                                                                    : ConsoleTimestampError::faulted);
  co_return std::move(**received);
}

}  // namespace binding
