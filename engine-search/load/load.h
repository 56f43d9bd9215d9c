// `load_security_index`: refresh the security list and, when a non-empty newer list came, build
// a new index and swap it into `current_search_index`. Log target "engine_search".
//
//   auto r = co_await load_security_index(global_http_client(), /*parse_local=*/true);
//
// Loads run one at a time (an asynchronous lock, never held by a thread while it waits), so an
// older list can never replace the index of a newer one; searches meanwhile see the old or the
// new index whole.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine-search/request/sync.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/poll.h"

namespace engine::api::http {
struct HttpClient;
}

namespace engine_search {

using LoadResult = std::expected<void, std::string>;

engine::runtime::Task<LoadResult> load_security_index(std::shared_ptr<const engine::api::http::HttpClient> client, bool parse_local);

// The same load with the refresh given as a function (tests).
engine::runtime::Task<LoadResult> load_security_index_with(std::function<request::SyncTask()> refresh);

// The periodic reload: waits one `tick`, runs `load`, logs a failure ("fail to load security
// searches: {}", target `log_target`) and goes on, for ever; a late tick pushes the later ones
// back. Runs on the executor it is started on, until it is aborted.
engine::runtime::Task<void> reload_security_index(engine::runtime::Duration tick, std::function<engine::runtime::Task<LoadResult>()> load,
                                                  std::string_view log_target);

// What the load does with the refresh's outcome: log, build, swap.
LoadResult apply_security_list(request::SyncResult result);

}  // namespace engine_search
