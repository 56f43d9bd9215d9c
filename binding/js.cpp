#include "binding/js.h"

#include <climits>
#include <exception>

#include <fmt/format.h>

#include "binding/engine_runtime.h"
#include "engine/runtime/fault.h"
#include "engine/util/text/ascii.h"

namespace binding {

void check_status(napi_status status, const char* call) {
  if (status != napi_ok) engine::fault(fmt::format("Node-API call failed with status {}: {}", static_cast<int>(status), call));
}

// ----- call context -----

CallContext::~CallContext() { leave_runtime_context(runtime_context_); }

void CallContext::fetch_arguments() {
  if (fetched_) return;
  std::size_t count = inline_args_.size();
  MC_NAPI_CHECK(NAPI(get_cb_info)(env_, info_, &count, inline_args_.data(), nullptr, nullptr));
  if (count > inline_args_.size()) {
    spilled_args_.resize(count);
    std::size_t again = count;
    MC_NAPI_CHECK(NAPI(get_cb_info)(env_, info_, &again, spilled_args_.data(), nullptr, nullptr));
  }
  argc_ = count;
  fetched_ = true;
}

std::size_t CallContext::argument_count() {
  fetch_arguments();
  return argc_;
}

napi_value CallContext::argument(std::size_t index) {
  fetch_arguments();
  if (index >= argc_) return nullptr;
  return spilled_args_.empty() ? inline_args_[index] : spilled_args_[index];
}

napi_value CallContext::receiver() {
  napi_value self = nullptr;
  MC_NAPI_CHECK(NAPI(get_cb_info)(env_, info_, nullptr, nullptr, &self, nullptr));
  return self;
}

void CallContext::ensure_runtime() {
  if (!runtime_context_) runtime_context_ = enter_runtime_context();
}

// ----- arguments -----

napi_valuetype js_typeof(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  MC_NAPI_CHECK(NAPI(typeof)(env, value, &type));
  return type;
}

napi_value js_argument(CallContext& cx, std::size_t index) {
  napi_value value = cx.argument(index);
  if (!value) return js_throw_type_error(cx.env(), "not enough arguments");
  if (js_typeof(cx.env(), value) != napi_string) return js_throw_type_error(cx.env(), downcast_message("string"));
  return value;
}

namespace {

// The text of a string value in two host calls: its length, then its bytes into a copy that fits.
std::string string_on_heap(napi_env env, napi_value value) {
  std::size_t length = 0;
  MC_NAPI_CHECK(NAPI(get_value_string_utf8)(env, value, nullptr, 0, &length));
  // The host writes a terminating NUL, so the buffer has one byte more than the text.
  std::string text(length + 1, '\0');
  std::size_t copied = 0;
  MC_NAPI_CHECK(NAPI(get_value_string_utf8)(env, value, text.data(), text.size(), &copied));
  text.resize(copied);
  return text;
}

}  // namespace

void JsText::read(napi_env env, napi_value value) {
  std::size_t copied = 0;
  // The host never writes part of a character: with less room left unused than the longest one
  // takes, the text may have been cut short, and it is read again in full. A value that is no
  // string fails here and again there, where it is reported.
  if (NAPI(get_value_string_utf8)(env, value, room_.data(), room_.size(), &copied) == napi_ok &&
      room_.size() - 1 - copied >= 4) {
    size_ = copied;
    in_room_ = true;
    return;
  }
  long_ = string_on_heap(env, value);
  in_room_ = false;
}

bool js_text_argument(CallContext& cx, std::size_t index, JsText& out) {
  napi_value value = js_argument(cx, index);
  if (!value) return false;
  out.read(cx.env(), value);
  return true;
}

std::string js_string_argument(napi_env env, napi_value value) {
  JsText text;
  text.read(env, value);
  return text.take();
}

std::optional<std::string> js_optional_string_argument(CallContext& cx, std::size_t index) {
  napi_value value = cx.argument(index);
  if (!value || js_typeof(cx.env(), value) != napi_string) return std::nullopt;
  return js_string_argument(cx.env(), value);
}

napi_value js_function_argument(CallContext& cx, std::size_t index) {
  napi_value value = cx.argument(index);
  if (!value) return js_throw_type_error(cx.env(), "not enough arguments");
  if (js_typeof(cx.env(), value) != napi_function) return js_throw_type_error(cx.env(), downcast_message("function"));
  return value;
}

// ----- errors -----

std::string downcast_message(std::string_view expected) { return fmt::format("failed to downcast {} to {}", "any", expected); }

namespace {

using ErrorMaker = napi_status (*)(napi_env, napi_value, napi_value, napi_value*);

napi_value new_error_with(napi_env env, ErrorMaker make, std::string_view text) {
  napi_value message = js_new_string(env, text);
  napi_value error = nullptr;
  MC_NAPI_CHECK(make(env, nullptr, message, &error));
  return error;
}

// A JavaScript string holds less than 2^31-1 bytes of UTF-8; longer fault texts are cut at a
// character boundary so the exception can still be thrown.
std::string_view fit_for_js(std::string_view text) {
  constexpr std::size_t limit = static_cast<std::size_t>(INT_MAX) - 1;
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

napi_value js_new_error(napi_env env, std::string_view text) { return new_error_with(env, NAPI(create_error), text); }
napi_value js_new_type_error(napi_env env, std::string_view text) { return new_error_with(env, NAPI(create_type_error), text); }
napi_value js_new_range_error(napi_env env, std::string_view text) { return new_error_with(env, NAPI(create_range_error), text); }

napi_value js_throw(napi_env env, napi_value error) {
  MC_NAPI_CHECK(NAPI(throw)(env, error));
  return nullptr;
}

napi_value js_throw_error(napi_env env, std::string_view text) { return js_throw(env, js_new_error(env, text)); }
napi_value js_throw_type_error(napi_env env, std::string_view text) { return js_throw(env, js_new_type_error(env, text)); }
napi_value js_throw_range_error(napi_env env, std::string_view text) { return js_throw(env, js_new_range_error(env, text)); }

std::optional<napi_value> js_take_exception(napi_env env) {
  bool pending = false;
  MC_NAPI_CHECK(NAPI(is_exception_pending)(env, &pending));
  if (!pending) return std::nullopt;
  napi_value exception = nullptr;
  MC_NAPI_CHECK(NAPI(get_and_clear_last_exception)(env, &exception));
  return exception;
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string_view text = e.what();
    return text.empty() ? std::string(internal_error_text) : std::string(text);
  } catch (...) {
    return std::string(internal_error_text);
  }
}

// ----- values -----

napi_value js_undefined(napi_env env) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(get_undefined)(env, &value));
  return value;
}

napi_value js_null(napi_env env) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(get_null)(env, &value));
  return value;
}

napi_value js_boolean(napi_env env, bool flag) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(get_boolean)(env, flag, &value));
  return value;
}

napi_value js_new_number(napi_env env, double number) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(create_double)(env, number, &value));
  return value;
}

napi_value js_new_string(napi_env env, std::string_view text) {
  if (text.size() >= static_cast<std::size_t>(INT_MAX)) engine::fault("text too long for a JavaScript string");
  napi_value value = nullptr;
  // The engine's texts (answers, push batches, records) are almost always plain ASCII, which the
  // host copies as one-byte text as it is; only a text with other bytes goes through its UTF-8
  // decoder. Both make the same string of an ASCII text.
  if (engine::util::text::all_ascii(text))
    MC_NAPI_CHECK(NAPI(create_string_latin1)(env, text.data(), text.size(), &value));
  else
    MC_NAPI_CHECK(NAPI(create_string_utf8)(env, text.data(), text.size(), &value));
  return value;
}

napi_value js_new_object(napi_env env) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(create_object)(env, &value));
  return value;
}

bool js_set_property(napi_env env, napi_value object, std::string_view key, napi_value value) {
  napi_value name = nullptr;
  if (NAPI(create_string_utf8)(env, key.data(), key.size(), &name) != napi_ok) return false;
  return NAPI(set_property)(env, object, name, value) == napi_ok;
}

napi_value js_get_property(napi_env env, napi_value object, std::string_view key) {
  napi_value name = nullptr;
  if (NAPI(create_string_utf8)(env, key.data(), key.size(), &name) != napi_ok) return nullptr;
  napi_value value = nullptr;
  if (NAPI(get_property)(env, object, name, &value) != napi_ok) return nullptr;
  return value;
}

napi_value js_global(napi_env env) {
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(get_global)(env, &value));
  return value;
}

void CallArgs::push(napi_value value) {
  if (size_ < inline_.size()) {
    inline_[size_] = value;
  } else {
    if (spilled_.empty()) spilled_.assign(inline_.begin(), inline_.end());
    spilled_.push_back(value);
  }
  ++size_;
}

napi_value call_js_function(napi_env env, napi_value function, napi_value receiver, const CallArgs& args) {
  if (args.size() > max_call_arguments) return js_throw_range_error(env, "too many arguments");
  napi_value self = receiver ? receiver : js_undefined(env);
  napi_value result = nullptr;
  if (NAPI(call_function)(env, self, function, args.size(), args.data(), &result) != napi_ok) return nullptr;
  return result;
}

// ----- scopes -----

HandleScope::HandleScope(napi_env env) : env_(env) { MC_NAPI_CHECK(NAPI(open_handle_scope)(env, &scope_)); }

HandleScope::~HandleScope() {
  // Closing a scope opened here cannot fail in a conforming host; a failure must not throw from a
  // destructor, so it is ignored.
  try {
    if (scope_) NAPI(close_handle_scope)(env_, scope_);
  } catch (...) {
  }
}

// ----- the fault guard -----

napi_value run_export(napi_env env, napi_callback_info info, ExportBody body) noexcept {
  try {
    // Data bound to the function: this module binds none, but the host is asked like every call.
    void* data = nullptr;
    MC_NAPI_CHECK(NAPI(get_cb_info)(env, info, nullptr, nullptr, nullptr, &data));
    CallContext cx(env, info);
    return body(cx);
  } catch (...) {
    std::string text = current_exception_text();
    try {
      js_take_exception(env);
      js_throw_error(env, fit_for_js(text));
    } catch (...) {
      // The host cannot even create the Error: nothing more can be reported from here.
    }
    return nullptr;
  }
}

}  // namespace binding
