/*
 * Runs the two search exports: each reads its JSON options, makes a promise and spawns a detached
 * task, which settles the promise through a Channel. Preparing decides whether local search is on,
 * loads the index and starts a periodic reload; searching tries the local index first and falls
 * back to the server. The flag decision and the reload handle are shared by the whole process, the
 * first filled under an async lock, the second swapped under a mutex. Reading and writing the JSON
 * records is kept in plain functions that need neither the runtime nor a JavaScript environment.
 */
#include "binding/search_js.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "binding/channel.h"
#include "binding/promise.h"
#include "engine-search/load/async_lock.h"
#include "engine-search/load/load.h"
#include "engine/api/http/client.h"
#include "engine/api/http/error.h"
#include "engine/app/app_info.h"
#include "engine/components/markets/markets_json.h"
#include "engine/components/stock/counter.h"
#include "engine/components/stock/counter_json.h"
#include "engine/helper/decode/de.h"
#include "engine/helper/decode/duration.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/record.h"
#include "engine/util/json/write.h"

namespace engine_search::stock {

// Sits in StockFilter's own namespace, where argument-dependent lookup on the pointer argument
// finds it. The field order matters: options may also come as an array, read by position, so
// [["HK"], ["ST"], "700"] fills markets, products and term. Those three are required. A bad
// element in markets or products is dropped instead of failing the whole filter.
constexpr auto json_record(const StockFilter*) {
  namespace json = engine::util::json;
  namespace de = engine::helper::decode::de;
  using engine::components::markets::Market;
  using engine::components::stock::ProductType;
  return json::record<StockFilter>(
      "StockFilter", json::field("markets", &StockFilter::markets).read_with(de::skip_bad<Market>),
      json::field("products", &StockFilter::products).read_with(de::skip_bad<ProductType>),
      json::field("term", &StockFilter::term), json::field("limit", &StockFilter::limit).optional(),
      json::field("unsearchable", &StockFilter::unsearchable).optional().read_with(de::read_flag_field),
      json::field("is_code_exact_match", &StockFilter::is_code_exact_match).optional().read_with(de::read_flag_field));
}

}  // namespace engine_search::stock

namespace binding {

namespace {

namespace json = engine::util::json;
namespace http = engine::api::http;
using engine_search::request::SecurityItem;
using engine_search::stock::StockFilter;

constexpr std::string_view log_target = "marketcore::search";

struct SearchOptions {
  engine::helper::decode::duration::Duration tick;
};

// tick has no default: options without it are an error.
constexpr auto json_record(const SearchOptions*) {
  return json::record<SearchOptions>("SearchOptions", json::field("tick", &SearchOptions::tick));
}

// ----- the flag: one decision per process -----

std::atomic<int> g_remote_flag{-1};  // -1 unset, 0 local search on, 1 remote mode
// Held across the co_await of the flag request. A std::mutex would not do, since it must be
// unlocked by the thread that locked it and a coroutine may resume on another.
engine_search::AsyncLock g_flag_lock;

// Asks the server once and keeps the decision for the process. The first check spares decided
// calls the lock; the second, after the lock, lets tasks that waited during the request take its
// result instead of sending their own.
engine::runtime::Task<bool> remote_search_flag() {
  if (const int v = g_remote_flag.load(); v >= 0) co_return v == 1;
  co_await g_flag_lock.lock();
  engine_search::AsyncLock::Guard guard{&g_flag_lock};
  if (const int v = g_remote_flag.load(); v >= 0) co_return v == 1;
  auto client = http::global_http_client();
  json::Array keys;
  keys.emplace_back("engine.search.remote");
  json::Object body;
  body.push_back(json::Member{"keys", json::Value(std::move(keys))});
  auto request = http::http_post(*client, "/featureflags", json::Value(std::move(body)), http::default_request_options());
  auto answer = co_await std::move(request);
  std::optional<bool> value;
  if (answer) value = read_remote_flag(answer->data);
  // Local search needs an explicit false. A failed request, an unreadable answer, a missing flag
  // and true all mean remote mode, and that outcome is stored too, so a failed request is not
  // repeated by later calls.
  const bool remote = !(value && !*value);
  g_remote_flag.store(remote ? 1 : 0);
  co_return remote;
}

// ----- the reload task -----

std::mutex g_reload_mutex;
// The handle of the reload task now in charge; null before the first one and after a tick that
// could not be used. Read and replace it under g_reload_mutex.
std::unique_ptr<engine::runtime::AbortHandle> g_reload;

// Takes the global client anew inside the callback, so each load uses the client current at that
// moment and not one captured at the start.
engine::runtime::Task<void> load_security_index_task(engine::runtime::Duration tick) {
  std::function<engine::runtime::Task<engine_search::LoadResult>()> load = [] {
    return engine_search::load_security_index(http::global_http_client(), false);
  };
  auto task = engine_search::reload_security_index(tick, std::move(load), log_target);
  co_await std::move(task);
}

// Starts the reload task (when the tick allows one) and aborts the one it replaces.
void replace_reload_task(std::chrono::nanoseconds tick) {
  std::unique_ptr<engine::runtime::AbortHandle> next;
  const auto now = engine::runtime::EngineClock::now().time_since_epoch();
  // The tick must be positive and now + tick must fit the clock. The comparison subtracts from the
  // maximum because computing now + tick for a huge tick would itself overflow.
  const bool representable = tick.count() > 0 && tick < engine::runtime::Duration::max() - now;
  if (representable) {
    next = std::make_unique<engine::runtime::AbortHandle>(engine::runtime::spawn(load_security_index_task(tick)));
  } else {
    LOG_WARN(log_target, "search index reload is not started: tick {} cannot be used", duration_display(tick));
  }
  // The swap happens even when next is null, so an unusable tick still stops the previous reload.
  // The old handle is carried out of the locked block and aborted afterwards, which keeps the
  // mutex held for the swap alone.
  std::unique_ptr<engine::runtime::AbortHandle> old;
  {
    std::lock_guard lock(g_reload_mutex);
    old = std::exchange(g_reload, std::move(next));
  }
  if (old) old->abort();
}

// ----- the tasks -----

std::string json_string_literal(std::string_view text) {
  // Promises are settled with JSON text, so an error message has to go out quoted and escaped; a
  // raw message would not parse on the other side.
  json::Writer w;
  w.string(text);
  return w.take();
}

void log_cost(std::string_view message, std::chrono::nanoseconds cost) {
  ENGINE_LOG(search_cost_level(cost), log_target, "{} cost={}", message, duration_display(cost));
}

// Under AppKind::Qrn local search is used without asking for the flag. In remote mode the promise
// is rejected and neither the index nor the reload task is touched. Otherwise it resolves with the
// text null, or is rejected with the load error.
engine::runtime::Task<void> search_prepare_task(Deferred deferred, std::chrono::nanoseconds tick, Channel channel) {
  std::optional<std::string> error;
  bool local = engine::app::app_kind() == engine::app::AppKind::Qrn;
  if (!local) {
    const bool remote = co_await remote_search_flag();
    if (remote) error = "local search feature is disabled";
    local = !remote;
  }
  if (local) {
    auto client = http::global_http_client();
    auto load = engine_search::load_security_index(client, true);
    auto result = co_await std::move(load);
    if (!result) {
      LOG_ERROR(log_target, "fail to load security searches: {}", result.error());
      error = std::move(result.error());
    }
    // Also reached after a failed load: the promise will be rejected, but the reload task still
    // starts.
    replace_reload_task(tick);
  }
  // Only packs the outcome: creating strings and settling need a napi_env, which the callback
  // receives when the channel runs it. It is mutable because settling consumes the deferred by
  // moving from it.
  auto settle = [deferred = std::move(deferred), error = std::move(error)](napi_env env) mutable {
    if (error) std::move(deferred).reject(env, js_new_string(env, json_string_literal(*error)));
    else std::move(deferred).resolve(env, js_new_string(env, "null"));
  };
  send_or_warn(channel, std::move(settle));
}

// Does not reject on a search failure. A local failure is logged and the server asked; a server
// failure is logged and answered with an empty list.
engine::runtime::Task<void> search_securities_task(StockFilter filter, Deferred deferred, Channel channel) {
  std::optional<std::string> answer;
  // A filter that asks for unsearchable items goes straight to the server.
  if (!filter.unsearchable) {
    const auto start = engine::runtime::EngineClock::now();
    auto found = engine_search::stock::search_local(filter);
    log_cost("local search cost", engine::runtime::EngineClock::now() - start);
    // An empty local result is still an answer; the server is asked only when the local search
    // reports an error.
    if (found) {
      answer = search_answer_text("local", *found);
    } else {
      LOG_DEBUG(log_target, "fail to search securities: {} with options {}", found.error(),
                engine_search::stock::stock_filter_debug(filter));
    }
  }
  if (!answer) {
    const auto start = engine::runtime::EngineClock::now();
    auto client = http::global_http_client();
    auto request = http::http_get(*client, "/v4/search", remote_search_query(filter), http::default_request_options());
    auto response = co_await std::move(request);
    std::vector<SecurityItem> items;
    std::optional<http::ApiError> failure;
    if (!response) {
      failure = std::move(response.error());
    } else if (auto list = read_search_result(response->data)) {
      items = std::move(*list);
    } else {
      failure = http::ApiError::other(http::ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", list.error()));
    }
    if (failure) {
      LOG_ERROR(log_target, "fail to remote search securities: {}, and fallback to empty results", http::api_error_display(*failure));
    }
    log_cost("remote search cost", engine::runtime::EngineClock::now() - start);
    // After a failure items is still empty, so the caller gets type server with an empty data
    // list.
    answer = search_answer_text("server", items);
  }
  auto settle = [deferred = std::move(deferred), text = std::move(*answer)](napi_env env) mutable {
    std::move(deferred).resolve(env, js_new_string(env, text));
  };
  send_or_warn(channel, std::move(settle));
}

// Joins the names with commas, as in HK,US. An empty list gives an empty text, and
// remote_search_query sends that member all the same.
std::string join_codes(const auto& list, auto name) {
  std::string out;
  for (const auto& x : list) {
    if (!out.empty()) out += ',';
    out += name(x);
  }
  return out;
}

}  // namespace

std::expected<StockFilter, std::string> read_stock_filter(std::string_view text) { return json::read_text<StockFilter>(text); }

// The tick is a whole number of milliseconds, a number of seconds with a fraction, or a text with
// a unit: 600000 and "600s" both give 600 s, 600.5 gives 600.5 s. Zero is accepted here and
// refused later, when replace_reload_task checks it.
std::expected<std::chrono::nanoseconds, std::string> read_search_options(std::string_view text) {
  auto options = json::read_text<SearchOptions>(text);
  if (!options) return std::unexpected(std::move(options.error()));
  return options->tick.to_chrono();
}

json::Value security_rows_to_json(const std::vector<SecurityItem>& items) {
  namespace stock = engine::components::stock;
  json::Array rows;
  rows.reserve(items.size());
  for (const SecurityItem& item : items) {
    const auto& c = item.counter_id;
    json::Object row;
    // A default counter id is written as an empty text without asking it for its own.
    row.push_back({"counter_id", json::Value(c.is_default() ? std::string_view() : c.text())});
    row.push_back({"prefix", json::Value(stock::counter_product(c))});
    row.push_back({"market", json::Value(stock::counter_market(c))});
    // The display code can differ from the code inside the id: ST/HK/700 is shown as 00700.
    row.push_back({"code", json::Value(stock::counter_display_code(c).view())});
    row.push_back({"region", json::Value(engine::components::markets::market_region_name(c.region()))});
    row.push_back({"type", json::Value(item.type)});
    row.push_back({"name", json::Value(item.name)});
    rows.emplace_back(std::move(row));
  }
  return json::Value(std::move(rows));
}

std::string search_answer_text(std::string_view kind, const std::vector<SecurityItem>& items) {
  json::Object answer;
  answer.push_back({"type", json::Value(kind)});
  answer.push_back({"data", security_rows_to_json(items)});
  json::Writer w;
  w.value(json::Value(std::move(answer)));
  return w.take();
}

// k, market and product are always present, even when empty. The two flags are added only when
// set, so their absence means false.
json::Value remote_search_query(const StockFilter& filter) {
  json::Object q;
  q.push_back({"k", json::Value(filter.term)});
  q.push_back({"market", json::Value(join_codes(filter.markets, [](const auto& m) {
                 return std::string(engine::components::markets::market_name(m));
               }))});
  q.push_back({"product", json::Value(join_codes(filter.products, [](auto p) {
                 return std::string(engine::components::stock::product_kind_name(p));
               }))});
  if (filter.unsearchable) q.push_back({"unsearchable", json::Value("0,1")});
  if (filter.is_code_exact_match) q.push_back({"is_code_exact_match", json::Value("true")});
  return json::Value(std::move(q));
}

// Accepts an object with product_list or a one-element array holding the list, so [[]] reads as an
// empty list while [] is an invalid length. Faults in this outer shape fail the whole answer; a
// bad element costs only itself.
std::expected<std::vector<SecurityItem>, std::string> read_search_result(const json::Value& data) {
  const json::Value* list = nullptr;
  if (data.is_object()) {
    for (const auto& m : data.as_object()) {
      // Unknown members are skipped, and the scan goes on after a match because a second
      // product_list makes the answer invalid.
      if (m.key != "product_list") continue;
      if (list) return std::unexpected("duplicate field `product_list`");
      list = &m.value;
    }
    if (!list) return std::unexpected("missing field `product_list`");
  } else if (data.is_array()) {
    if (data.as_array().size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected struct SearchResult with 1 element", data.as_array().size()));
    }
    list = &data.as_array().front();
  } else {
    return std::unexpected(json::invalid_type(data, "struct SearchResult").message);
  }
  if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence").message);
  std::vector<SecurityItem> items;
  for (const json::Value& element : list->as_array()) {
    auto item = engine_search::request::read_security_item(element);
    if (item) items.push_back(std::move(*item));
    else json::detail::log_skip(item.error());
  }
  return items;
}

// An empty result means the answer does not decide, which remote_search_flag treats as remote
// mode. Like the search answer, it may be an object with flags or a one-element array.
std::optional<bool> read_remote_flag(const json::Value& data) {
  const json::Value* flags = nullptr;
  if (data.is_object()) {
    for (const auto& m : data.as_object())
      if (m.key == "flags") {
        if (flags) return std::nullopt;
        flags = &m.value;
      }
  } else if (data.is_array() && data.as_array().size() == 1) {
    flags = &data.as_array().front();
  }
  if (!flags || !flags->is_object()) return std::nullopt;
  std::optional<bool> value;
  // Every flag must be a boolean, including ones not used here: false for the wanted key next to x
  // = 1 gives nothing. When the wanted key appears twice, the last value wins.
  for (const auto& m : flags->as_object()) {
    if (!m.value.is_bool()) return std::nullopt;  // the whole answer does not read
    if (m.key == "engine.search.remote") value = m.value.as_bool();
  }
  return value;
}

// The order of the checks carries the ranges: what is left for info is 100 ms up to just under 1
// s. A bound belongs to the higher level, so 10 ms is debug and 1 s is warn.
engine::log::Level search_cost_level(std::chrono::nanoseconds d) noexcept {
  using namespace std::chrono_literals;
  if (d >= 1s) return engine::log::Level::warn;
  if (d < 10ms) return engine::log::Level::trace;
  if (d < 100ms) return engine::log::Level::debug;
  return engine::log::Level::info;
}

// Puts the flag back to undecided so the next prepare asks again. As in replace_reload_task, the
// handle is aborted outside the lock.
void reset_search_state_for_tests() {
  g_remote_flag.store(-1);
  std::unique_ptr<engine::runtime::AbortHandle> old;
  {
    std::lock_guard lock(g_reload_mutex);
    old = std::move(g_reload);
  }
  if (old) old->abort();
}

napi_value search_securities(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto filter = read_stock_filter(text);
  // Bad options throw at once, before a promise exists, so no promise is left unsettled.
  if (!filter) return js_throw_error(cx.env(), "invalid securities options: " + filter.error());
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.enter_runtime();
  // The task owns the filter, the deferred and the channel by value, since it outlives this call
  // and nobody keeps its handle.
  engine::runtime::spawn(search_securities_task(std::move(*filter), std::move(deferred), std::move(channel))).detach();
  return promise;
}

napi_value search_prepare(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto tick = read_search_options(text);
  // As in search_securities, unreadable options are thrown and do not become a rejected promise;
  // only failures after this point reach the promise.
  if (!tick) return js_throw_error(cx.env(), "invalid prepare options: " + tick.error());
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.enter_runtime();
  engine::runtime::spawn(search_prepare_task(std::move(deferred), *tick, std::move(channel))).detach();
  return promise;
}

}  // namespace binding
