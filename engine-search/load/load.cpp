#include "engine-search/load/load.h"

#include <variant>

#include "engine-search/index/search_index.h"
#include "engine-search/load/async_lock.h"
#include "engine/log/log.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/spawn.h"

namespace engine_search {
namespace {

AsyncLock g_load_lock;

// The refresh's outcome logged; the rows to index, or the load's result when there are none.
std::variant<request::SecurityRows, LoadResult> rows_to_index(request::SyncResult result) {
  if (!result) {
    LOG_ERROR("engine_search", "fail to load stock: {}", result.error());
    return LoadResult(std::unexpected(std::move(result.error())));
  }
  if (!result->has_value()) {
    LOG_DEBUG("engine_search", "no newer stock list found");
    return LoadResult();
  }
  request::SecurityRows items = std::move(**result);
  if (items.empty()) {
    LOG_DEBUG("engine_search", "skip empty stock list");
    return LoadResult();
  }
  return items;
}

using Built = std::expected<std::shared_ptr<const index::SearchIndex>, std::string>;

LoadResult publish(Built built) {
  if (!built) return std::unexpected(std::move(built.error()));
  index::publish_search_index(std::move(*built));
  return {};
}

}  // namespace

LoadResult apply_security_list(request::SyncResult result) {
  auto rows = rows_to_index(std::move(result));
  if (auto* done = std::get_if<LoadResult>(&rows)) return std::move(*done);
  return publish(index::build_search_index(index::make_schema(), std::get<request::SecurityRows>(rows)));
}

engine::runtime::Task<LoadResult> load_security_index_with(std::function<request::SyncTask()> refresh) {
  co_await g_load_lock.lock();
  AsyncLock::Guard unlock{&g_load_lock};
  auto task = refresh();
  request::SyncResult result = co_await std::move(task);
  auto rows = rows_to_index(std::move(result));
  if (auto* done = std::get_if<LoadResult>(&rows)) co_return std::move(*done);
  // The build takes a large list a good part of a second: on the blocking pool, so the worker
  // goes on with other tasks meanwhile. The swap stays here, under the lock: a load cancelled
  // during its build publishes nothing, and so never replaces the index of a later load.
  auto build = [items = std::move(std::get<request::SecurityRows>(rows))] {
    return index::build_search_index(index::make_schema(), items);
  };
  Built built = co_await engine::runtime::spawn_blocking(std::move(build));
  co_return publish(std::move(built));
}

engine::runtime::Task<void> reload_security_index(engine::runtime::Duration tick, std::function<engine::runtime::Task<LoadResult>()> load,
                                                  std::string_view log_target) {
  auto executor = co_await boost::asio::this_coro::executor;
  engine::runtime::Interval interval(executor, tick);
  for (;;) {
    co_await interval.tick();
    auto task = load();
    LoadResult result = co_await std::move(task);
    if (!result) LOG_ERROR(log_target, "fail to load security searches: {}", result.error());
  }
}

engine::runtime::Task<LoadResult> load_security_index(std::shared_ptr<const engine::api::http::HttpClient> client, bool parse_local) {
  std::function<request::SyncTask()> refresh = [client = std::move(client), parse_local]() {
    return request::sync_security_list_file(client, parse_local);
  };
  auto task = load_security_index_with(std::move(refresh));
  co_return co_await std::move(task);
}

}  // namespace engine_search
