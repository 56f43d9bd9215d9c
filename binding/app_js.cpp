/*
 * Turns JavaScript calls into work on a shared App. An export reads its text argument, if it has
 * one, takes a new reference to the App from the receiver's box, makes sure the runtime is up and
 * then either changes the App's state at once or hands the reference to a task. State changes and
 * unmounts happen within the call; polls, mounts, refreshes, logins and logouts go to tasks. Bad
 * input ends as a thrown JavaScript error before a task is started. The poll's promise is answered
 * with a JSON array joined from texts that are already serialized.
 */
#include "binding/app_js.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "binding/channel.h"
#include "binding/http_js.h"
#include "engine-signal/app/app.h"
#include "engine-signal/app/user_tasks.h"
#include "engine-signal/portfolio/component.h"
#include "engine/app/language.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/record.h"

namespace binding {

namespace json = engine::util::json;
namespace app = engine_signal::app;

const BoxKind JsApp::box_kind{"marketcore::app::App"};

// Started on the engine runtime by the exports; each task holds its own reference to the App.
void start_poll_task(std::shared_ptr<app::App> target, Deferred deferred, Channel channel);
void start_mount_task(std::shared_ptr<app::App> target, app::MountComponent message, std::uint64_t ticket);
void start_refresh_task(std::shared_ptr<app::App> target, app::Refresh refresh);
void start_logged_in_task(std::shared_ptr<app::App> target);
void start_logout_task(std::shared_ptr<app::App> target);

// ----- argument readers -----

namespace {

constexpr std::string_view tag_key = "type";
// Only the error text uses this list; `check_tag` compares with its own literal, so a new variant
// has to be added in both places.
constexpr std::array<std::string_view, 1> variants{"user"};

// The tag must name the one variant.
std::optional<json::ReadError> check_tag(const json::Value& tag) {
  if (!tag.is_string()) return json::invalid_type(tag, "variant identifier");
  if (tag.as_string() == "user") return std::nullopt;
  auto error = json::unknown_variant(tag.as_string(), variants);
  // Errors are located by node address, so `at` has to point into the tree parsed from the
  // caller's text, and that tree must outlive the error.
  error.at = &tag;
  return error;
}

// The path of indices from `from` down to `target`, when `target` lies inside it.
bool path_to(const json::Value& from, const json::Value* target, std::vector<std::size_t>& path) {
  // Compares addresses, not values, so two equal numbers in one array stay distinct. In `[a, [b,
  // c]]` the path to `c` is {1, 1}; the path to the root itself is empty.
  if (&from == target) return true;
  if (from.is_array()) {
    const auto& items = from.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      path.push_back(i);
      if (path_to(items[i], target, path)) return true;
      // Undoes the step before the next sibling is tried, so a failed search leaves `path` as it
      // was on entry.
      path.pop_back();
    }
  } else if (from.is_object()) {
    const auto& members = from.as_object();
    // Members are numbered by position and not by key, which keeps repeated keys apart and lets
    // `follow` walk back by index alone.
    for (std::size_t i = 0; i < members.size(); ++i) {
      path.push_back(i);
      if (path_to(members[i].value, target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// Does no bounds or type checks: the path must come from `path_to` on a tree that has the same
// shape along it. An empty path gives `from` itself.
const json::Value* follow(const json::Value& from, std::span<const std::size_t> path) {
  const json::Value* node = &from;
  for (std::size_t i : path) node = node->is_array() ? &node->as_array()[i] : &node->as_object()[i].value;
  return node;
}

}  // namespace

std::expected<app::UserMutation, std::string> read_mutable_state(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error().text());
  // Renders the error to text while `root` is still alive, because the error may hold a pointer
  // into that tree.
  auto fail = [&](const json::ReadError& error) { return std::unexpected(json::error_text(text, *root, error)); };

  if (root->is_object()) {
    const json::Value* tag = nullptr;
    // The scan continues past the first tag to find a second one. The value is checked only after
    // the loop, so `{"type":"x","type":"user"}` is reported as a duplicate and not as an unknown
    // variant.
    for (const auto& member : root->as_object()) {
      if (member.key != tag_key) continue;
      if (tag) {
        auto error = json::duplicate_field(tag_key);
        error.at = &member.value;
        error.anchor = json::Anchor::key_end;
        return fail(error);
      }
      tag = &member.value;
    }
    if (!tag) return fail(json::missing_field(tag_key));
    if (auto error = check_tag(*tag)) return fail(*error);
    // The record skips "type" like any key it does not know.
    auto record = json::ReadJson<app::UserMutation>::read(*root, json::Context{json::Mode::text});
    if (!record) return fail(record.error());
    return std::move(*record);
  }

  if (root->is_array()) {
    const auto& items = root->as_array();
    if (items.empty()) return fail(json::invalid_length(0, "internally tagged enum MutableState"));
    if (auto error = check_tag(items[0])) return fail(*error);
    // The fields after the tag, read as the record's array form; an error is pointed back at the
    // same place of the text.
    json::Array rest(items.begin() + 1, items.end());
    // This is a separate tree with copies of the elements, so an error from reading it points at
    // nodes that `error_text` could not find under `root`.
    json::Value fields(std::move(rest));
    auto record = json::ReadJson<app::UserMutation>::read(fields, json::Context{json::Mode::text});
    if (record) return std::move(*record);
    json::ReadError error = record.error();
    std::vector<std::size_t> path;
    if (error.at && path_to(fields, error.at, path)) {
      if (path.empty()) {
        // The error concerns the field array as a whole, which corresponds to the whole array in
        // the text.
        error.at = root.operator->();
      } else {
        // Only the outermost index shifts, because the tag was removed at that level alone: path
        // {2, 0} among the fields is {3, 0} in the text.
        path[0] += 1;
        error.at = follow(*root, path);
      }
    } else {
      // An error without a place in the copied tree must not keep its pointer, since there is no
      // matching node under `root`.
      error.at = nullptr;
    }
    return fail(error);
  }

  return fail(json::invalid_type(*root, "internally tagged enum MutableState"));
}

std::expected<app::MountComponent, std::string> read_mount_component(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error().text());
  // This first parse serves only to reject texts that are not objects, with the position in the
  // message; an accepted text is parsed again from the start by the message reader.
  if (!root->is_object()) {
    auto error = json::invalid_type(*root, "struct MountComponent");
    error.at = root.operator->();
    error.anchor = json::Anchor::first;
    return std::unexpected(json::error_text(text, *root, error));
  }
  return app::parse_mount_message(text);
}

std::expected<app::Refresh, std::string> read_refresh(std::string_view text) { return app::parse_refresh_message(text); }

// ----- the poll's answer -----

std::string app_message_to_json(const app::ErrorEvent& event) { return app::error_event_json(event); }

// Nothing is escaped or checked, so each element must already be valid JSON. The elements `1` and
// `{}` give `[1,{}]`, and an empty list gives `[]`.
std::string join_app_messages(const std::vector<std::string>& elements) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

void app_messages_to_js(napi_env env, Deferred deferred, const std::vector<std::string>& elements) {
  std::string text = join_app_messages(elements);
  std::move(deferred).resolve(env, js_new_string(env, text));
}

namespace {
// Atomic, so the hook can be installed on one thread while `engine_set_language` reads it on
// another.
std::atomic<LanguageMetadataStart> metadata_start{nullptr};
}

void install_language_metadata_start(LanguageMetadataStart start) noexcept { metadata_start.store(start); }

// ----- exports -----

namespace {

// The receiver's App, as a new shared reference; null after throwing the downcast TypeError.
std::shared_ptr<app::App> downcast_app(CallContext& cx) {
  JsApp* box = downcast_this<JsApp>(cx);
  if (!box) return nullptr;
  return box->app;
}

}  // namespace

napi_value engine_new(CallContext& cx) {
  cx.ensure_runtime();
  static std::once_flag installed;
  // Installed once per process and before the first App is created; later calls skip it.
  std::call_once(installed, [] { engine_signal::portfolio::install_portfolio_component(); });
  return js_box(cx.env(), JsApp{app::create_app()});
}

napi_value engine_state_mutate(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto mutation = read_mutable_state(text);
  if (!mutation) return js_throw_error(cx.env(), "fail to parse changes: " + mutation.error());
  auto target = downcast_app(cx);
  // Null means that the TypeError is already pending, so the export returns at once and lets it
  // surface.
  if (!target) return nullptr;
  cx.ensure_runtime();
  // Rebuilt whenever the channel is given, unchanged or not: the session names follow it.
  if (mutation->account_channel) apply_account_channel_to_first_client(*mutation->account_channel);
  // Runs on the calling thread, so the change has been applied when the call returns; the account
  // channel's rebuild, if there is one, comes before it.
  app::mutate_user_state(target->signal(), *mutation);
  return js_undefined(cx.env());
}

napi_value engine_poll(CallContext& cx) {
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  // Created only after the receiver has been accepted, because a pending poll's channel keeps the
  // event loop alive and a rejected call must not leave one behind.
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.ensure_runtime();
  start_poll_task(std::move(target), std::move(deferred), std::move(channel));
  return promise;
}

napi_value engine_refresh(CallContext& cx) {
  app::Refresh refresh;
  // Without a text the default `Refresh` is used. A text that cannot be read is quoted in the
  // error in place of the reader's reason.
  if (auto text = js_optional_string_argument(cx, 0)) {
    auto read = read_refresh(*text);
    if (!read) return js_throw_error(cx.env(), "fail to parse refresh message: " + *text);
    refresh = std::move(*read);
  }
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  cx.ensure_runtime();
  start_refresh_task(std::move(target), std::move(refresh));
  return js_undefined(cx.env());
}

napi_value engine_mount(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto message = read_mount_component(text);
  if (!message) return js_throw_error(cx.env(), "fail to parse mount message: " + text);
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  cx.ensure_runtime();
  // The ticket is taken now, so an unmount called after this call wins over the mount's task
  // even when that task runs later.
  auto ticket = app::begin_mount(target->signal());
  // `target` is given away here, so the ticket has to be taken from its signal in an earlier
  // statement.
  start_mount_task(std::move(target), std::move(*message), ticket);
  return js_undefined(cx.env());
}

napi_value engine_unmount(CallContext& cx) {
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  cx.ensure_runtime();
  // Done within the call, without a task. When no text was passed, the empty optional is handed on
  // as it is.
  app::unmount_components(target->signal(), js_optional_string_argument(cx, 0));
  return js_undefined(cx.env());
}

napi_value engine_logged_in(CallContext& cx) {
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  cx.ensure_runtime();
  // The return value says nothing about how the task ends; it only means that the receiver was
  // accepted and the task was started.
  start_logged_in_task(std::move(target));
  return js_undefined(cx.env());
}

napi_value engine_logout(CallContext& cx) {
  auto target = downcast_app(cx);
  if (!target) return nullptr;
  cx.ensure_runtime();
  start_logout_task(std::move(target));
  return js_undefined(cx.env());
}

napi_value engine_set_language(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, language);
  if (!engine::app::set_language(language)) return js_undefined(cx.env());
  // Without a first client the new language stays set, but neither the client rebuild nor the
  // metadata hook runs.
  if (!first_js_http()) return js_undefined(cx.env());
  cx.ensure_runtime();
  // The text as given, not the language it maps to; a text that is no valid header value faults
  // here, after the language has switched, and nothing further starts.
  apply_language_to_first_client(language);
  // Loaded once into a local, so the null check and the call see the same pointer even if another
  // hook is installed in between.
  if (auto start = metadata_start.load()) start(language);
  return js_undefined(cx.env());
}

}  // namespace binding
