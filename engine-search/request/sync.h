// The refresh of the kept security list "security-list": read the kept file and its version, ask
// the back-end whether a newer list exists, download, rewrite and keep it, and hand the rows on.
// Log target "engine_search::request".
//
//   SyncResult r = co_await sync_security_list_file(global_http_client(), /*parse_local=*/true);
//   // r: rows (possibly empty), no rows (nothing newer, kept file not decoded), or an error text
//
// Beyond the plain download the refresh guards against a hostile or broken server: every hop of
// the download must be https, the body is capped and the whole download has a time limit (build
// settings "security_list_max_bytes" and "security_list_download_seconds"), and what a list may
// decode to is bounded in proportion to its size ("security_list_max_expansion"), so a small file
// cannot expand to gigabytes; a failure is an error result and the kept file stays as it was. The new file is written to a temporary file beside the
// kept one, synced and renamed over it, so the kept file is never cut short, and writes of
// overlapping refreshes never interleave. A kept footer longer than the tail the periodic check
// reads is read whole, so its version is never lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine-search/parquet/reader.h"
#include "engine-search/request/security_item.h"
#include "engine-search/request/security_rows.h"
#include "engine/util/json/record.h"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace engine::api::http {
struct HttpClient;
}

namespace engine_search::request {

// The back-end's answer of "/v1/stock-info/security-list-file".
struct SecurityList {
  bool have_update = false;
  std::string file_url;
  std::string file_time;
};

constexpr auto json_record(const SecurityList*) {
  using engine::util::json::field;
  return engine::util::json::record<SecurityList>("SecurityList", field("have_update", &SecurityList::have_update).optional(),
                                                  field("file_url", &SecurityList::file_url).optional(),
                                                  field("file_time", &SecurityList::file_time).optional());
}

// Read strictly: a repeated member or a fourth array element makes the answer unreadable.
std::expected<SecurityList, std::string> read_security_list_answer(const engine::util::json::Value& data);

// Rows, no rows, or the text of what failed.
using SyncResult = std::expected<std::optional<SecurityRows>, std::string>;
using SyncTask = boost::asio::awaitable<SyncResult, boost::asio::any_io_executor>;

struct SyncSettings {
  std::filesystem::path file;                     // the kept file
  std::size_t max_download_bytes = std::size_t{64} << 20;
  std::chrono::milliseconds download_time_limit{std::chrono::seconds(120)};
  std::size_t tail_bytes = 4096;                  // what the periodic check reads of the kept file
  // What one read of a list file may decode (inflated pages, values, levels), in times the file's
  // size; a list past it is refused and the kept list stays.
  std::size_t max_decoded_ratio = 32;
};

// The reader's limits for a list file of `file_bytes` bytes under `settings`.
engine_search::parquet::ReadLimits list_read_limits(const SyncSettings& settings, std::size_t file_bytes);

// The settings in force: the kept file in the application's data folder, the build settings' limits.
SyncSettings default_sync_settings();

// The refresh through `client` (kept alive for the call).
SyncTask sync_security_list_file(std::shared_ptr<const engine::api::http::HttpClient> client, bool parse_local);
SyncTask sync_security_list_file(std::shared_ptr<const engine::api::http::HttpClient> client, bool parse_local,
                                 SyncSettings settings);

}  // namespace engine_search::request
