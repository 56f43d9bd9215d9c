/*
 * Builds the pair of clients, derives the binary socket's URL and drives both sockets through
 * opening, closing, reconnecting and subscribing. Operations load the current clients from the
 * pair's slots as shared pointers, so a client replaced meanwhile lives on until its user is done.
 * An open gives each connection a URL source and turns failed results into log lines; a close
 * empties the tables before it ends the connections. Both run their two branches interleaved
 * through run_both.
 */
#include "engine/ws/dual/dual_ws.h"

#include <fmt/format.h>

#include "engine/api/request/envelope.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/binary/client/subscribe.h"
#include "engine/ws/dual/both_impl.h"
#include "engine/ws/dual/market_clear_driver.h"
#include "engine/ws/state/ws_state.h"
#include "engine/ws/text/url_source.h"

namespace engine::ws::dual {
namespace {

using api::http::ApiError;
using api::http::Result;
constexpr std::string_view log_target = "engine::ws::dual";

// Takes every value of a pair-made client's channel and drops it, until the channel ends. The
// clients must keep their readers: the wire's receive task (the reader of its socket, the one that
// completes its requests) ends with its ready receiver, and the text client's message task with
// its event receiver.
template <class T>
runtime::Task<void> drop_all(runtime::Receiver<T> rx) {
  for (;;) {
    auto value = co_await rx.receive();
    if (!value) break;
  }
}

}  // namespace

std::unique_ptr<DualWs> new_unattended_dual_ws(binary::SpawnedWire wire, text::StartedTextClient text) {
  // Each channel has its own task, so a quiet channel never holds up the draining of another.
  runtime::spawn(drop_all(std::move(wire.ready))).detach();
  runtime::spawn(drop_all(std::move(wire.pushes))).detach();
  runtime::spawn(drop_all(std::move(text.states))).detach();
  runtime::spawn(drop_all(std::move(text.events))).detach();
  return std::make_unique<DualWs>(std::move(wire.client), std::move(text.client));
}

namespace {

DualWs* make_dual_ws() {
  // Ownership is given up here, so the pair is not destroyed at exit and references to it stay
  // valid.
  return new_unattended_dual_ws(binary::spawn_binary_wire({}), text::text_client_start()).release();
}

// Market-clear pushes start their drivers on the process-wide pair unless a test says otherwise.
[[maybe_unused]] const bool default_driver_installed = [] {
  install_default_market_clear_driver();
  return true;
}();

// The parameters are taken by value so that the coroutine frame owns them: client keeps the wire's
// connection alive through the whole open.
runtime::Task<Result<void>> open_binary_branch(BinaryClientPtr client, std::string b) {
  // A URL that does not parse is refused before the application record is read.
  if (auto parsed = api::http::Url::parse(b); !parsed)
    co_return std::unexpected(api::request::general_error_from_display(std::move(parsed.error())));
  auto url = binary_ws_url(b, app::app_info());
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Each call copies the captured URL, so a later reconnect gets the same one. The body reads it
  // through the closure, which must therefore outlive the task it returned.
  connection::UrlSource source = [url = std::move(*url)]() -> api::http::AsyncResult<api::http::Url> { co_return url; };
  co_return co_await connection::open_websocket(client->wire->connection, std::move(source));
}

runtime::Task<Result<void>> open_text_branch(text::TextClientPtr client, std::string t) {
  co_return co_await connection::open_websocket(client->connection, text::text_url_source(std::move(t)));
}

}  // namespace

DualWs::DualWs(binary::BinaryClient binary, text::TextClientPtr text)
    : binary_(std::make_shared<const binary::BinaryClient>(std::move(binary))), text_(std::move(text)) {}

// The new client goes into a fresh object and the old one is left unaltered, so a task that loaded
// it earlier goes on with a consistent client.
void DualWs::store_binary(binary::BinaryClient client) {
  binary_.store(std::make_shared<const binary::BinaryClient>(std::move(client)));
}
void DualWs::store_text(text::TextClientPtr client) { text_.store(std::move(client)); }

DualWs& ensure_dual_ws() {
  // If make_dual_ws throws, the static stays uninitialized and the next call tries again.
  static DualWs* const dual = make_dual_ws();
  return *dual;
}

int binary_ws_platform(const app::AppInfo& info) noexcept {
  if (!info.os) return 3;
  // Names match exactly and in lower case: "Windows" would give 3.
  if (info.os->name == "windows") return 6;
  if (info.os->name == "macos") return 5;
  if (info.os->name == "linux") return 7;
  return 3;
}

Result<api::http::Url> binary_ws_url(std::string_view b, const app::AppInfo& info) {
  auto url = api::http::Url::parse(b);
  if (!url) return std::unexpected(api::request::general_error_from_display(std::move(url.error())));
  if (info.kind == app::AppKind::Unknown) {
    return std::unexpected(api::request::general_error_from_display("unknown app id"));
  }
  std::string text = url->text();
  std::string fragment;
  if (url->has_fragment()) {
    // The fragment is set aside because parameters added behind "#" would belong to it and not to
    // the query. On macOS "/q?a=1#x" becomes "/q?a=1&version=2&codec=1&platform=5#x".
    const auto hash = text.find('#');
    fragment = text.substr(hash);
    text.resize(hash);
  }
  if (!url->has_query() || text.find('?') == std::string::npos) {
    // No query yet: "/q" becomes "/q?version=2...". Text that already ends in its "?" needs no
    // separator.
    text += '?';
  } else if (text.back() != '?') {
    text += '&';
  }
  text += fmt::format("version=2&codec=1&platform={}", binary_ws_platform(info));
  text += fragment;
  auto joined = api::http::Url::parse(text);
  if (!joined) return std::unexpected(api::request::general_error_from_display(std::move(joined.error())));
  return std::move(*joined);
}

std::string dual_ws_log_url(std::string_view url) {
  std::string text(url);
  if (auto parsed = api::http::Url::parse(url)) text = parsed->text();
  // With neither character present the search gives npos, and substr keeps the whole text.
  return text.substr(0, text.find_first_of("?#"));
}

runtime::Task<void> open_dual_ws(DualWs& dual, std::string binary_url, std::string text_url) {
  // The query may carry a credential: log lines show the URLs without it.
  LOG_INFO(log_target, "open dual ws {} & {}", dual_ws_log_url(binary_url), dual_ws_log_url(text_url));
  BinaryClientPtr binary = dual.binary();
  text::TextClientPtr text = dual.text();
  auto binary_branch = open_binary_branch(binary, std::move(binary_url));
  auto text_branch = open_text_branch(text, std::move(text_url));
  auto [binary_result, text_result] = co_await detail::run_both(std::move(binary_branch), std::move(text_branch));
  // Both opens have ended here, so the binary line comes first whichever failed first. An
  // exception from a branch is rethrown by run_both and skips both lines.
  if (!binary_result) LOG_ERROR(log_target, "fail to open binary ws: {}", api::http::api_error_display(binary_result.error()));
  if (!text_result) LOG_ERROR(log_target, "fail to open text ws: {}", api::http::api_error_display(text_result.error()));
}

runtime::Task<void> close_dual_ws(DualWs& dual) {
  LOG_INFO(log_target, "close dual ws");
  // The tables are emptied before the sockets close; this function does not clear them again
  // afterwards.
  dual.subscription_store.clear();
  state::ws_state_clear(dual.subscription_state);
  dual.text_state.clear();
  // These local pointers keep both connections alive until the two closes have ended, even if a
  // slot is replaced meanwhile.
  BinaryClientPtr binary = dual.binary();
  text::TextClientPtr text = dual.text();
  co_await detail::run_both(connection::close_websocket(binary->wire->connection),
                            connection::close_websocket(text->connection));
}

void reconnect_dual_ws(DualWs& dual) {
  LOG_INFO(log_target, "reconnect dual ws");
  // An empty slot is skipped, and the other socket is still asked to reconnect.
  if (BinaryClientPtr binary = dual.binary()) connection::reconnect_websocket(binary->wire->connection);
  if (text::TextClientPtr text = dual.text()) connection::reconnect_websocket(text->connection);
}

runtime::Task<bool> ws_state_subscribe(DualWs& dual, std::vector<SubscriptionEntry> pairs) {
  state::SubscribeRequest subscribe = [&dual](std::vector<SubscriptionEntry> entries,
                                              state::SendTurn turn) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
    // The client is loaded when the request runs, not when it is built, so a replacement stored in
    // between is used. The local pointer keeps it alive across the wait.
    BinaryClientPtr client = dual.binary();
    co_return co_await binary::client::binary_ws_subscribe(*client, std::move(entries), std::move(turn));
  };
  co_return co_await state::ws_state_subscribe(dual.subscription_state, std::move(subscribe), std::move(pairs));
}

}  // namespace engine::ws::dual
