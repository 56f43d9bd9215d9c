// The shape every export callback shares: the call context (environment, arguments, receiver),
// the fault guard at the boundary, argument readers, thrown errors and the value builders.
//
// A helper that throws into JavaScript returns the thrown marker, a null napi_value: the callback
// returns it as is and the host raises the pending exception in the caller. Node-API calls that may
// not fail are checked with MC_NAPI_CHECK, which turns a failing status into a fault.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/node_api.h"

namespace binding {

// Faults with a text naming the failed call unless `status` is napi_ok.
void check_status(napi_status status, const char* call);

#define MC_NAPI_CHECK(call) ::binding::check_status((call), #call)

class RuntimeContext;

// One call of an export, on the JavaScript thread; never kept beyond the call.
class CallContext {
 public:
  CallContext(napi_env env, napi_callback_info info) : env_(env), info_(info) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  napi_env env() const noexcept { return env_; }
  // Number of arguments the caller passed.
  std::size_t argument_count();
  // Argument `index`, or nullptr when the caller passed fewer.
  napi_value argument(std::size_t index);
  // The receiver (`this`) of the call.
  napi_value receiver();
  // Builds the engine runtime when it does not exist yet, so that whatever the call starts has it.
  // (There is no runtime context to enter: engine objects are bound to its executor explicitly.)
  void ensure_runtime();
  // The former name of `ensure_runtime`, for code written against it.
  void enter_runtime() { ensure_runtime(); }

 private:
  void fetch_arguments();

  napi_env env_;
  napi_callback_info info_;
  bool fetched_ = false;
  std::size_t argc_ = 0;
  std::array<napi_value, 4> inline_args_{};
  std::vector<napi_value> spilled_args_;
  RuntimeContext* runtime_context_ = nullptr;
};

// ----- arguments -----

// Argument `index` when it is a string. Otherwise throws TypeError "not enough arguments" or
// "failed to downcast any to string" and returns the thrown marker.
napi_value js_argument(CallContext& cx, std::size_t index);
// The UTF-8 text of a string value, as an owned copy.
std::string js_string_argument(napi_env env, napi_value value);

// The UTF-8 text of a string value, read with one host call into room of its own when it fits:
// the copy on the heap and the host's second call (the length first, then the bytes) are only for
// a longer text. Most arguments are short (a method, a path, an options text).
class JsText {
 public:
  void read(napi_env env, napi_value value);
  std::string_view view() const noexcept { return in_room_ ? std::string_view(room_.data(), size_) : std::string_view(long_); }
  std::string take() { return in_room_ ? std::string(room_.data(), size_) : std::move(long_); }

 private:
  std::array<char, 512> room_;
  std::size_t size_ = 0;
  bool in_room_ = true;
  std::string long_;
};
// Reads argument `index` when it is a string into `out`; false, with the TypeError of
// `js_argument` thrown, otherwise.
bool js_text_argument(CallContext& cx, std::size_t index, JsText& out);
// The text of argument `index` when present and a string; never throws.
std::optional<std::string> js_optional_string_argument(CallContext& cx, std::size_t index);
// Argument `index` when it is a function; otherwise throws the matching TypeError.
napi_value js_function_argument(CallContext& cx, std::size_t index);
// The JavaScript type of a value.
napi_valuetype js_typeof(napi_env env, napi_value value);

// Reads argument `index` as text into a new variable `out`, or returns the thrown marker.
#define MC_REQUIRE_STRING_ARGUMENT(cx, index, out)                            \
  std::string out;                                                           \
  if (napi_value mc_arg_##out = ::binding::js_argument((cx), (index)); !mc_arg_##out) \
    return nullptr;                                                          \
  else                                                                       \
    out = ::binding::js_string_argument((cx).env(), mc_arg_##out)

// ----- errors -----

// "failed to downcast any to {expected}".
std::string downcast_message(std::string_view expected);

napi_value js_new_error(napi_env env, std::string_view text);
napi_value js_new_type_error(napi_env env, std::string_view text);
napi_value js_new_range_error(napi_env env, std::string_view text);
// Throw a new Error / TypeError / RangeError with `text`; return the thrown marker.
napi_value js_throw_error(napi_env env, std::string_view text);
napi_value js_throw_type_error(napi_env env, std::string_view text);
napi_value js_throw_range_error(napi_env env, std::string_view text);
// Throws an existing value.
napi_value js_throw(napi_env env, napi_value error);
// Takes and clears the pending exception, if any.
std::optional<napi_value> js_take_exception(napi_env env);

// The text a fault or any other exception carries to JavaScript, "internal error in Lumo module"
// for one without text. Call inside a catch handler.
std::string current_exception_text();
inline constexpr std::string_view internal_error_text = "internal error in Lumo module";

// ----- values -----

napi_value js_undefined(napi_env env);
napi_value js_null(napi_env env);
napi_value js_boolean(napi_env env, bool value);
napi_value js_new_number(napi_env env, double value);
// Faults for a text of 2^31-1 bytes or more.
napi_value js_new_string(napi_env env, std::string_view text);
napi_value js_new_object(napi_env env);
// Creates the key and sets the property; false when either call failed (an exception is pending).
bool js_set_property(napi_env env, napi_value object, std::string_view key, napi_value value);
// The property, or nullptr when the read threw.
napi_value js_get_property(napi_env env, napi_value object, std::string_view key);
napi_value js_global(napi_env env);

// Arguments of a call into JavaScript: eight in place, more spill to the heap.
class CallArgs {
 public:
  void push(napi_value value);
  std::size_t size() const noexcept { return size_; }
  const napi_value* data() const noexcept { return spilled_.empty() ? inline_.data() : spilled_.data(); }

 private:
  std::array<napi_value, 8> inline_{};
  std::vector<napi_value> spilled_;
  std::size_t size_ = 0;
};

inline constexpr std::size_t max_call_arguments = 65535;

// Calls `function` with `receiver` (undefined when null). A list of more than 65,535 arguments
// throws RangeError "too many arguments" without calling. Returns the result, or the thrown marker
// when the function threw.
napi_value call_js_function(napi_env env, napi_value function, napi_value receiver, const CallArgs& args);

// ----- scopes -----

class HandleScope {
 public:
  explicit HandleScope(napi_env env);
  ~HandleScope();
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

// ----- the fault guard -----

using ExportBody = napi_value (*)(CallContext&);

// Runs `body` with a fresh call context. A fault or any other exception thrown by the body becomes
// a JavaScript Error with the exception's text (the fault hook has logged it already); an exception
// left pending by the body before the fault is cleared first. Nothing escapes to the host.
napi_value run_export(napi_env env, napi_callback_info info, ExportBody body) noexcept;

// The C callback of an export body.
template <ExportBody Body>
napi_value export_callback(napi_env env, napi_callback_info info) {
  return run_export(env, info, Body);
}

}  // namespace binding
