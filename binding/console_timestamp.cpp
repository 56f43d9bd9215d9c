#include "binding/console_timestamp.h"

#include "binding/js.h"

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

}  // namespace binding
