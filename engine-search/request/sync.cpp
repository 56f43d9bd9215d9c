/*
 * Brings the kept security list up to date in one coroutine. It reads the kept file for its
 * version, sends that to the back-end and ends there when nothing newer exists; otherwise it
 * downloads the list, saves a rewritten copy and decodes the downloaded bytes into the result.
 * File access and parsing run as blocking jobs that own their data or share it through shared
 * pointers. Trouble with the kept file or with saving is only logged, while a failed query,
 * download or final decoding becomes the result's error.
 */
#include "engine-search/request/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "engine-search/parquet/reader.h"
#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"
#include "engine/api/http/client.h"
#include "engine/api/http/url.h"
#include "engine/api/proxy/proxy.h"
#include "engine/app/app_info.h"
#include "engine/app/data_dir.h"
#include "engine/config/build_settings.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"

namespace engine_search::request {

namespace json = engine::util::json;
namespace pq = engine_search::parquet;
namespace tls = engine::helper::tls;
using engine::api::http::HttpClient;

namespace {

constexpr std::string_view log_target = "engine_search::request";
constexpr int max_download_redirects = 10;

// The whole text must be a decimal number above zero: "64k", "0", "-5" and a number too large for
// size_t all give the fallback, so a mistyped setting cannot turn a limit into zero.
std::size_t setting_number(std::string_view name, std::size_t fallback) {
  auto text = engine::config::build_setting(name);
  if (!text) return fallback;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && p == text->data() + text->size() && v > 0 ? v : fallback;
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// What reading the kept file gave.
struct KeptFile {
  // not_opened and not_read lead to different log lines, but after either one the refresh goes on
  // with version "0" and no local rows.
  enum class Outcome { opened, not_opened, not_read } outcome = Outcome::opened;
  std::string error;
  std::vector<std::uint8_t> bytes;
};

// Reads the kept file on the blocking pool: whole, or (for the periodic check) its last
// `tail` bytes, and then exactly the footer when the footer does not fit in them.
KeptFile read_kept_file(const std::filesystem::path& path, bool whole, std::size_t tail) {
  KeptFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.outcome = KeptFile::Outcome::not_opened;
    out.error = os_error(errno);
    return out;
  }
  auto fail = [&](int err) {
    out.outcome = KeptFile::Outcome::not_read;
    out.error = os_error(err);
    out.bytes.clear();
  };
  // Replaces out.bytes with everything from offset to the end of the file. Clearing first lets the
  // second, longer footer read start afresh instead of appending to the tail. The comma
  // expressions record the error and return false.
  auto read_from = [&](off_t offset) {
    out.bytes.clear();
    if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno), false;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno), false;
      }
      if (n == 0) return true;
      out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
    }
  };
  // When the size cannot be found, read_from(0) is tried as well, and its own seek records the
  // error if the descriptor cannot seek.
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (whole || size < 0) {
    read_from(0);
  } else {
    // With a tail of 4096, a file of 10000 bytes is read from offset 5904 and one of 1000 bytes
    // from 0.
    off_t start = size >= static_cast<off_t>(tail) ? size - static_cast<off_t>(tail) : 0;
    if (read_from(start) && out.bytes.size() >= 8) {
      // A footer longer than the tail: read exactly the footer and its 8 closing bytes.
      try {
        std::uint64_t need = std::uint64_t{pq::footer_length(out.bytes)} + 8;
        // A footer length of 20000 needs 20008 bytes, more than a 4096-byte tail, so the last
        // 20008 are read instead. A length claiming more than the file holds would give a negative
        // offset, so then the tail stays as it is.
        if (need > out.bytes.size() && need <= static_cast<std::uint64_t>(size))
          read_from(size - static_cast<off_t>(need));
      } catch (const pq::ParquetError&) {
        // Not a footer we can read: the version is "" either way.
      }
    }
  }
  ::close(fd);
  return out;
}

// Serialises the writes of overlapping refreshes of the kept file.
std::mutex& kept_file_mutex() {
  static std::mutex m;
  return m;
}

// Writes `bytes` to a new temporary file beside `path`, syncs it and renames it over `path`.
// Returns the log line of a failure, or nothing.
std::optional<std::string> keep_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  static std::atomic<unsigned> counter{0};
  std::lock_guard lock(kept_file_mutex());
  auto temp = path;
  // The process id and the counter keep the names of different processes and calls apart. Staying
  // in the same folder keeps the rename within one file system, where it replaces the old file in
  // one step.
  temp += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("fail to create {}: {}", path.string(), os_error(errno));
  std::string error;
  std::size_t at = 0;
  // write may take less than it was offered, so at advances by what was taken. An interrupted call
  // repeats the same piece, and the first other error ends the loop.
  while (at < bytes.size() && error.empty()) {
    std::size_t piece = std::min<std::size_t>(8192, bytes.size() - at);
    ssize_t n = ::write(fd, bytes.data() + at, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = os_error(errno);
    else if (n == 0) error = "write zero byte into writer";
    else at += static_cast<std::size_t>(n);
  }
  // The sync comes before the rename so that the kept name does not point to data that has not
  // reached the disk. The earliest error is the one reported, and the descriptor is closed in
  // either case.
  if (error.empty() && ::fsync(fd) != 0) error = os_error(errno);
  if (::close(fd) != 0 && error.empty()) error = os_error(errno);
  if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) error = os_error(errno);
  if (error.empty()) return std::nullopt;
  ::unlink(temp.c_str());
  return fmt::format("fail to save security file {}: {}", path.string(), error);
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    // Only this code counts as a cancelled wait; off_worker turns other exceptions into an empty
    // result.
    return s.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs `job` on the blocking pool, so that a long read or rewrite never holds up the other tasks
// of this worker. Gives nothing when the job was lost (it threw); a cancellation of the wait is
// rethrown. A cancelled job still runs to its end, so it owns (or shares) everything it reads.
template <class F>
engine::runtime::Task<std::optional<std::invoke_result_t<F&>>> off_worker(F job) {
  std::optional<std::invoke_result_t<F&>> out;
  std::exception_ptr lost;
  try {
    out = co_await engine::runtime::spawn_blocking(std::move(job));
  } catch (...) {
    lost = std::current_exception();
  }
  if (lost && is_cancellation(lost)) std::rethrow_exception(lost);
  co_return out;
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The download: https on every hop, the body capped, the whole of it within the time limit.
engine::runtime::Task<std::expected<std::string, std::string>> download(std::string file_url, std::size_t max_bytes,
                                                                         std::chrono::milliseconds time_limit) {
  tls::TransportSettings ts;
  ts.total_timeout = time_limit;
  ts.idle_per_host = 0;
  ts.max_redirects = 0;  // followed here, so every hop is checked
  ts.max_body_bytes = max_bytes;
  ts.proxy_hook = engine::api::proxy::make_system_proxy_hook();
  tls::TransportClientPtr transport;
  try {
    transport = tls::TransportBuilder(std::move(ts)).build();
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("fail to build the download client: {}", e.what()));
  }
  auto url = engine::api::http::Url::parse(file_url);
  if (!url) co_return std::unexpected(fmt::format("invalid security list url: {}", url.error()));
  // Hops 0 to 9 may each follow a redirect; one more, met at hop 10, is an error. The https check
  // stands at the top of the loop so that it covers the first address and each redirect target
  // before a request goes out.
  for (int hop = 0;; ++hop) {
    if (url->scheme() != "https")
      co_return std::unexpected(fmt::format("security list url must be https: {}", url->without_query()));
    tls::Request request;
    request.method = tls::Method::Get;
    request.url = url->text();
    auto answer = co_await transport->execute(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error().text));
    const auto& response = *answer;
    const std::string* location = response.header("location");
    if (response.status >= 300 && response.status < 400 && location) {
      if (hop >= max_download_redirects) co_return std::unexpected(std::string("too many redirects downloading the security list"));
      auto next = url->join(*location);
      if (!next) co_return std::unexpected(fmt::format("invalid redirect of the security list: {}", next.error()));
      url = std::move(next);
      continue;
    }
    if (response.status >= 400 && response.status <= 599)
      co_return std::unexpected(fmt::format("download security list failed with status {}", response.status));
    co_return std::move(answer->body);
  }
}

}  // namespace

std::expected<SecurityList, std::string> read_security_list_answer(const json::Value& data) {
  auto r = json::read<SecurityList>(data, json::Context{json::Mode::text});
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

SyncSettings default_sync_settings() {
  SyncSettings s;
  s.file = engine::app::app_data_dir(engine::app::app_name(), "security-list");
  s.max_download_bytes = setting_number("security_list_max_bytes", s.max_download_bytes);
  s.download_time_limit = std::chrono::seconds(setting_number("security_list_download_seconds", 120));
  s.max_decoded_ratio = setting_number("security_list_max_expansion", s.max_decoded_ratio);
  return s;
}

pq::ReadLimits list_read_limits(const SyncSettings& settings, std::size_t file_bytes) {
  pq::ReadLimits limits;
  // A ratio of 0 is raised to 1, which also keeps the division below valid. 1000 bytes at ratio 32
  // allow 32000 decoded bytes, and a product that would overflow becomes SIZE_MAX.
  std::size_t ratio = std::max<std::size_t>(settings.max_decoded_ratio, 1);
  limits.max_total_decoded_bytes = file_bytes > SIZE_MAX / ratio ? SIZE_MAX : file_bytes * ratio;
  return limits;
}

// The default settings are looked up when the task first runs, not when this function is called.
SyncTask sync_security_list_file(std::shared_ptr<const HttpClient> client, bool parse_local) {
  co_return co_await sync_security_list_file(std::move(client), parse_local, default_sync_settings());
}

// The parameters are taken by value because the coroutine still uses them after it suspends, when
// a caller's temporaries may be gone.
SyncTask sync_security_list_file(std::shared_ptr<const HttpClient> client, bool parse_local, SyncSettings settings) {
  const std::string path_text = settings.file.string();

  // The kept file and its version.
  std::string version = "0";
  std::optional<SecurityRows> local;
  KeptFile kept;
  {
    auto path = settings.file;
    auto tail = settings.tail_bytes;
    auto job = [path, parse_local, tail] { return read_kept_file(path, parse_local, tail); };
    auto read = co_await off_worker(std::move(job));
    if (read) {
      kept = std::move(*read);
    } else {
      kept.outcome = KeptFile::Outcome::not_read;
      kept.error = "background task failed";
    }
  }
  if (kept.outcome == KeptFile::Outcome::not_opened) {
    LOG_ERROR(log_target, "fail to open security file {}: {}", path_text, kept.error);
  } else if (kept.outcome == KeptFile::Outcome::not_read) {
    LOG_ERROR(log_target, "fail to read security file {}: {}", path_text, kept.error);
  } else {
    LOG_DEBUG(log_target, "read security file in size {}", kept.bytes.size());
    // Shared, because the parse job can outlive a cancelled refresh and the footer is read here
    // after that job.
    auto file = std::make_shared<const std::vector<std::uint8_t>>(std::move(kept.bytes));
    if (parse_local) {
      auto job = [file, limits = list_read_limits(settings, file->size())] { return read_security_list(*file, limits); };
      auto rows = co_await off_worker(std::move(job));
      // An empty outer optional means the job was lost; the inner expected holds the reader's own
      // error. Neither ends the refresh: local just stays empty.
      if (!rows)
        LOG_ERROR(log_target, "fail to parse parquet file: {}", "background task failed");
      else if (*rows)
        local = std::move(**rows);
      else
        LOG_ERROR(log_target, "fail to parse parquet file: {}", rows->error());
    }
    try {
      // Runs even when the rows did not parse, since the footer alone gives the version. A file
      // that was read but has no readable footer sends "", while one that could not be read sends
      // "0".
      version = file_version(pq::read_footer(*file));
    } catch (const pq::ParquetError&) {
      version = "";
    }
  }
  kept.bytes = {};

  // Ask the back-end.
  json::Value query(json::Object{{"file_time", json::Value(version)}});
  auto answer = co_await engine::api::http::http_get(*client, "/v1/stock-info/security-list-file", std::move(query),
                                                     engine::api::http::default_request_options());
  // From here on an error replaces the result, even if the kept rows were decoded.
  if (!answer) co_return std::unexpected(engine::api::http::describe(answer.error()));
  auto list = read_security_list_answer(answer->data);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // local is empty here when parse_local is false or the kept file did not parse.
  if (!list->have_update) co_return std::move(local);
  // Frees the old rows before the new list is downloaded and decoded, so both are not held at
  // once.
  local.reset();

  // Download, within the time limit of the engine clock.
  auto limit = settings.download_time_limit;
  auto fetched = co_await engine::runtime::timeout(limit, download(list->file_url, settings.max_download_bytes, limit));
  // An empty outer optional is the time limit; the inner expected carries the download's own error
  // text.
  if (!fetched) co_return std::unexpected(std::string("download security list timed out"));
  if (!*fetched) co_return std::unexpected(std::move(fetched->error()));
  auto body = std::make_shared<const std::string>(std::move(**fetched));

  // Keep it; failures here are logged and never end the refresh.
  std::vector<std::uint8_t> rewritten;
  std::optional<std::string> rewrite_error;
  const auto limits = list_read_limits(settings, body->size());
  {
    auto job = [body, limits, checksum = list->file_time]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      std::vector<std::uint8_t> out;
      try {
        // The answer's file_time goes into the new footer as a "checksum" entry. ParquetError is
        // caught inside the job so that its text reaches the log; thrown out of the job, it would
        // shrink to "background task failed".
        pq::rewrite_parquet_file(as_bytes(*body), out, {{"checksum", checksum}}, limits);
      } catch (const pq::ParquetError& e) {
        return std::unexpected(std::string(e.what()));
      }
      return out;
    };
    auto done = co_await off_worker(std::move(job));
    if (!done)
      rewrite_error = "background task failed";
    else if (!*done)
      rewrite_error = std::move(done->error());
    else
      rewritten = std::move(**done);
  }
  // A body that cannot be rewritten never reaches keep_file, so the old file stays in place.
  if (rewrite_error) {
    LOG_ERROR(log_target, "fail to save parquet file: {}", *rewrite_error);
  } else {
    auto path = settings.file;
    auto job = [path, data = std::move(rewritten)] { return keep_file(path, data); };
    auto kept_result = co_await off_worker(std::move(job));
    std::optional<std::string> failure;
    if (kept_result)
      failure = std::move(*kept_result);
    else
      failure = fmt::format("fail to save security file {}: background task failed", path_text);
    if (failure) LOG_ERROR(log_target, "{}", *failure);
  }

  // Decodes the download, not the saved copy, so the rows come out even when saving failed. A body
  // that is no Parquet file was only logged above and becomes the error here.
  auto read = [body, limits] { return read_security_list(as_bytes(*body), limits); };
  auto rows = co_await off_worker(std::move(read));
  if (!rows) co_return std::unexpected(std::string("background task failed"));
  if (!*rows) co_return std::unexpected(std::move(rows->error()));
  co_return std::move(**rows);
}

}  // namespace engine_search::request
