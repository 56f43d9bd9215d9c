// The "engine" family of exports: JavaScript creates an App with `engineNew` and drives it by
// calling the other exports with the App box as their receiver (`this`); views and error events
// come back through `enginePoll`.
//
// Order of checks: `engineStateMutate`, `engineMount` and `engineRefresh` read their argument
// before they look at the receiver (a bad text with a bad receiver throws the text's error); the
// others check the receiver first; `engineNew` and `engineSetLanguage` ignore it.
//
// The box holds one shared reference to the App; every task an export starts takes its own, so an
// App outlives its box while a task still works for it. A pending poll holds a referenced module
// channel: it keeps the App and the event loop alive until a message comes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/box.h"
#include "binding/js.h"
#include "binding/promise.h"

// Declared only: this header is included by the export table, which needs none of them whole.
namespace engine_signal::app {
class App;
struct UserMutation;
struct MountComponent;
struct Refresh;
struct ErrorEvent;
}  // namespace engine_signal::app

namespace binding {

struct JsApp {
  static const BoxKind box_kind;  // "marketcore::app::App"
  std::shared_ptr<engine_signal::app::App> app;
};

// ----- argument readers -----

// The `engineStateMutate` record: an object tagged by "type" (anywhere among its keys, once, and
// only "user"), or an array whose first element is the tag followed by the six fields in order.
// The reason is the record reader's text with its position.
std::expected<engine_signal::app::UserMutation, std::string> read_mutable_state(std::string_view text);
// The mount message: one flat object only.
std::expected<engine_signal::app::MountComponent, std::string> read_mount_component(std::string_view text);
// The refresh message: an object, or an array by position.
std::expected<engine_signal::app::Refresh, std::string> read_refresh(std::string_view text);

// ----- the poll's answer -----

// The JSON object of one error message (views are written by the poll, grouped).
std::string app_message_to_json(const engine_signal::app::ErrorEvent& event);
// "[" the element texts joined by "," "]", unchanged.
std::string join_app_messages(const std::vector<std::string>& elements);
// JavaScript thread: resolves the poll's promise with the joined text. Never rejects.
void app_messages_to_js(napi_env env, Deferred deferred, const std::vector<std::string>& elements);

// What a language change starts besides the client rebuild (the quote gateway's "accept-language"
// metadata), given the text as JavaScript passed it. Until a hook is installed nothing starts.
using LanguageMetadataStart = void (*)(std::string language);
void install_language_metadata_start(LanguageMetadataStart start) noexcept;

// ----- exports -----

napi_value engine_new(CallContext& cx);
napi_value engine_state_mutate(CallContext& cx);
napi_value engine_poll(CallContext& cx);
napi_value engine_refresh(CallContext& cx);
napi_value engine_mount(CallContext& cx);
napi_value engine_unmount(CallContext& cx);
napi_value engine_logged_in(CallContext& cx);
napi_value engine_logout(CallContext& cx);
napi_value engine_set_language(CallContext& cx);

}  // namespace binding
