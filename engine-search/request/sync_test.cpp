/*
 * Runs the refresh end to end against a local https server that plays both the back-end and the
 * download host. A typical test writes the kept file, scripts the two replies, runs the refresh
 * and checks the result, the version sent, the log lines and the kept file. A mutex guards the
 * replies because the server's handlers read them while the test replaces them. The version checks
 * rest on the fixture list carrying 20240101 itself, while answers announce 20250101 unless told
 * otherwise.
 */
#include "engine-search/request/sync.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine-search/parquet/parquet_test_support.h"
#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"
#include "engine/api/http/client.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/test_support.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace engine_search::request {
namespace {

using namespace std::chrono_literals;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
namespace http = engine::api::http;
namespace pq = engine_search::parquet;
using Bytes = std::vector<std::uint8_t>;

// The client's base address ends in "/api" and the refresh asks for "/v1/...", so the server sees
// the two joined.
const std::string api_path = "/api/v1/stock-info/security-list-file";

std::string answer(bool have_update, const std::string& url, std::optional<std::string> time = "20250101") {
  // In the format string "{{" prints a single brace. data is left open so that file_time can still
  // be appended; the final "}}" closes data and then the whole answer.
  std::string data = fmt::format(R"({{"have_update":{},"file_url":"{}")", have_update ? "true" : "false", url);
  if (time) data += fmt::format(R"(,"file_time":"{}")", *time);
  return R"({"code":0,"data":)" + data + "}}";
}

Bytes list_file() { return pq::testing::read_fixture("list_items.parquet"); }

// The kept file as an earlier refresh left it: the list rewritten with its version.
Bytes kept_list(std::vector<pq::KeyValue> extra = {}) {
  // The extra entries come after those the fixture already has, so its version stays first: with
  // "checksum" entries v1 and v2 added, the refresh still sends 20240101.
  Bytes out;
  pq::rewrite_parquet_file(list_file(), out, std::move(extra));
  return out;
}

std::vector<std::string> counters(const SecurityRows& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows[i].counter_id.text());
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine::app::AppInfo info;
    info.kind = engine::app::AppKind::Pro;
    info.version = "1.0.0";
    engine::app::publish_app_info(info);
  }

  SyncTest()
      : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()),
        trust_("SSL_CERT_FILE", ca_file_) {
    // A refresh uses two clients: this one for the query, given the test CA here, and the one
    // download() builds for itself, which gets no CA file and relies on SSL_CERT_FILE.
    auto builder = engine::helper::tls::build_api_client({});
    builder.settings().extra_ca_file = ca_file_;
    client_ = std::make_shared<const http::HttpClient>(
        http::update_service_client(http::set_base_url(http::new_http_client(), server_.url("/api")), builder.build()));
    settings_.file = dir_.path() / "security-list";
    server_.on(api_path, [this](const mc::testing::HttpRequest&) {
      std::lock_guard lock(mutex_);
      return api_.empty() ? HttpReply::text("busy", 503) : HttpReply::json(api_);
    });
    server_.on("/files/list", [this](const mc::testing::HttpRequest&) {
      std::lock_guard lock(mutex_);
      return file_;
    });
  }

  void script(std::string api, HttpReply file = HttpReply::not_found()) {
    std::lock_guard lock(mutex_);
    api_ = std::move(api);
    file_ = std::move(file);
  }

  SyncResult refresh(bool parse_local) { return engine::runtime::run(sync_security_list_file(client_, parse_local, settings_)); }

  // Opening the stream truncates what was kept before, and leaving the function closes it, so the
  // bytes are in the file before a refresh reads it.
  void keep(const Bytes& bytes) {
    std::ofstream out(settings_.file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes kept() const {
    auto s = pq::testing::read_text_file(settings_.file.string());
    return {s.begin(), s.end()};
  }
  // The "file_time" the back-end was last sent.
  std::string sent_version() const {
    // Searches from the newest request, since a test may run several refreshes against one server.
    auto requests = server_.requests();
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      if (r->path() == api_path) return r->query();
    return "<none>";
  }
  std::size_t downloads() const {
    // Counts since the server started, so a caller compares with an earlier count.
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == "/files/list";
    return n;
  }
  bool logged_starting(std::string_view prefix) const {
    for (const auto& e : log_.events())
      if (e.target == "engine_search::request" && e.message.starts_with(prefix)) return true;
    return false;
  }

 public:
  // Public because the case lambdas call it through a SyncTest reference, where protected access
  // is refused even inside a derived test class.
  std::string file_url() const { return server_.url("/files/list"); }

 protected:

  // Members are constructed in this order, and it matters: the CA file is written into dir_, and
  // trust_ is set from ca_file_.
  mc::testing::TempDir dir_;
  std::string ca_file_;
  mc::testing::ScopedEnv trust_;
  HttpServer server_{HttpServer::https()};
  std::shared_ptr<const http::HttpClient> client_;
  SyncSettings settings_;
  engine::log::LogCapture log_;
  std::mutex mutex_;
  std::string api_;
  HttpReply file_ = HttpReply::not_found();
};

// The refresh's own cases, one row each: what is kept, what the back-end answers, what comes out.
TEST_F(SyncTest, RefreshCases) {
  struct Case {
    const char* name;
    std::optional<Bytes> kept;       // nothing: no kept file
    bool parse_local;
    // A function and not a string, because the download address is known only once the fixture's
    // server exists.
    std::function<std::string(const SyncTest&)> api;  // the JSON answer, or "" for a 503
    std::optional<HttpReply> file;   // the download's reply
    std::string sent;                // the query the back-end gets
    std::optional<std::vector<std::string>> rows;  // counters of the result; nothing: no list
    std::string error;               // a part of the error text when the result is an error
    std::vector<std::string> logs;   // log lines (their beginnings)
    bool kept_changed = false;
    std::size_t max_bytes = std::size_t{64} << 20;
  };
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  std::vector<Case> cases = {
      {"first run: no kept file", std::nullopt, true, [](const SyncTest&) { return answer(false, ""); }, std::nullopt,
       "file_time=0", std::nullopt, "", {"fail to open security file " + std::string()}, false},
      {"an empty kept file", Bytes{}, true, [](const SyncTest&) { return answer(false, ""); }, std::nullopt, "file_time=",
       std::nullopt, "", {"read security file in size 0", "fail to parse parquet file: "}, false},
      {"nothing newer: the kept rows", kept_list({{"checksum", "v1"}, {"checksum", "v2"}}), true,
       [](const SyncTest&) { return answer(false, ""); }, std::nullopt, "file_time=20240101",
       std::vector<std::string>{"ST/HK/700", "--", "--"}, "", {}, false},
      {"nothing newer, kept rows not decoded", kept_list(), false, [](const SyncTest&) { return answer(false, ""); },
       std::nullopt, "file_time=20240101", std::nullopt, "", {}, false},
      {"back-end fails: kept rows dropped", kept_list(), true, [](const SyncTest&) { return std::string(); }, std::nullopt,
       "file_time=20240101", std::nullopt, "503", {}, false},
      {"unreadable answer", kept_list(), true,
       [](const SyncTest&) { return std::string(R"({"code":0,"data":{"have_update":"true"}})"); }, std::nullopt,
       "file_time=20240101", std::nullopt, "invalid type", {}, false},
      {"newer list with an empty url", kept_list(), true, [](const SyncTest&) { return answer(true, ""); }, std::nullopt,
       "file_time=20240101", std::nullopt, "invalid security list url", {}, false},
      {"download answered 404", kept_list(), true, [](const SyncTest& t) { return answer(true, t.file_url()); },
       HttpReply::not_found(), "file_time=20240101", std::nullopt, "404", {}, false},
      {"download that is no Parquet file", kept_list(), true, [](const SyncTest& t) { return answer(true, t.file_url()); },
       HttpReply::text("not a list"), "file_time=20240101", std::nullopt, "not a parquet file",
       {"fail to save parquet file: "}, false},
      {"a newer list is kept and its rows returned", kept_list(), false,
       [](const SyncTest& t) { return answer(true, t.file_url()); }, HttpReply::text(str(list_file())),
       "file_time=20240101", std::vector<std::string>{"ST/HK/700", "--", "--"}, "", {}, true},
      {"an http url is refused", kept_list(), true,
       [](const SyncTest& t) {
         auto url = t.file_url();
         return answer(true, "http" + url.substr(5));
       },
       std::nullopt, "file_time=20240101", std::nullopt, "must be https", {}, false},
      {"a redirect to http is refused", kept_list(), true, [](const SyncTest& t) { return answer(true, t.file_url()); },
       HttpReply::redirect(302, "http://127.0.0.1:9/list"), "file_time=20240101", std::nullopt, "must be https", {}, false},
      {"a body over the cap is refused", kept_list(), true, [](const SyncTest& t) { return answer(true, t.file_url()); },
       HttpReply::text(str(list_file())), "file_time=20240101", std::nullopt, "", {}, false, 1000},
      {"a list that decodes to far more than its size is refused", kept_list(), true,
       [](const SyncTest& t) { return answer(true, t.file_url()); },
       HttpReply::text(str(pq::testing::repetitive_list(1, 4000, std::string(2000, 'n')))), "file_time=20240101",
       std::nullopt, "decodes to more than", {"fail to save parquet file: the file decodes to more than"}, false},
  };
  // The rows share one fixture and server, so each one removes the kept file, clears the log and
  // scripts its replies anew. The cap is also set every time, because one row lowers it to 1000.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings_.file);
    if (c.kept) keep(*c.kept);
    Bytes before = c.kept ? *c.kept : Bytes{};
    log_.clear();
    script(c.api(*this), c.file.value_or(HttpReply::not_found()));
    settings_.max_download_bytes = c.max_bytes;
    std::size_t downloads_before = downloads();
    auto result = refresh(c.parse_local);
    EXPECT_EQ(sent_version(), c.sent);
    // The row over the cap names no error text and is recognised by its cap below 5000 instead. An
    // empty text is found in any string, so for that row the check is only that an error came
    // back.
    if (!c.error.empty() || (!c.rows && c.file && c.max_bytes < 5000)) {
      ASSERT_FALSE(result) << "expected an error";
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    } else {
      ASSERT_TRUE(result) << result.error();
      // No list and a list without rows are different results, so presence is compared before the
      // counters.
      ASSERT_EQ(result->has_value(), c.rows.has_value());
      if (c.rows) EXPECT_EQ(counters(**result), *c.rows);
    }
    for (const auto& l : c.logs) EXPECT_TRUE(logged_starting(l)) << l;
    // Without a scripted file the refresh has to end before any download, as with the refused http
    // address.
    if (!c.file) EXPECT_EQ(downloads(), downloads_before);
    if (c.kept_changed) {
      auto now = kept();
      EXPECT_NE(now, before);
      EXPECT_EQ(file_version(pq::read_footer(now)), "20240101");  // the list's own entry stays first
      EXPECT_EQ(read_security_list(now), read_security_list(list_file()));
      auto meta = pq::read_footer(now);
      // The answer's 20250101 is the last entry, while file_version above gives the fixture's own
      // 20240101 from in front of it.
      EXPECT_EQ(meta.key_value_metadata->back(), (pq::KeyValue{"checksum", "20250101"}));
    } else if (c.kept) {
      EXPECT_EQ(kept(), before);
    }
  }
}

// An answer without "file_time" keeps an empty version, which the next refresh sends.
TEST_F(SyncTest, AnswerWithoutVersion) {
  Bytes plain;
  // Writes a list with the fixture's columns but no rows and no version entry, so the version
  // could come only from the answer, which here leaves it out.
  pq::ParquetWriter w(plain, pq::ParquetFile::open(list_file()).metadata().schema, {});
  w.close();
  script(answer(true, file_url(), std::nullopt), HttpReply::text(std::string(plain.begin(), plain.end())));
  auto first = refresh(true);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->empty());
  script(answer(false, ""));
  // Reads the file the first refresh kept. Its version is sent as "" and not as "0", because "0"
  // is for a file that could not be read.
  ASSERT_TRUE(refresh(false));
  EXPECT_EQ(sent_version(), "file_time=");
}

// A kept footer longer than the tail the periodic check reads still gives its version.
TEST_F(SyncTest, LongFooterKeepsItsVersion) {
  // The 20000-byte entry pushes the footer past the 4096 bytes of tail_bytes, so read_kept_file
  // has to read a second time. "late" stands after the fixture's version and is not sent.
  keep(kept_list({{"schema blob", std::string(20000, 's')}, {"checksum", "late"}}));
  script(answer(false, ""));
  auto r = refresh(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sent_version(), "file_time=20240101");
}

// A kept file that cannot be replaced: the failure is logged, the old one stays, the rows of the
// download are the result.
TEST_F(SyncTest, FailedRenameKeepsTheOldFile) {
  // A directory at this path can be opened for reading but not read, which gives the "fail to
  // read" line, and a file cannot be renamed over it, which gives the "fail to save" line.
  std::filesystem::create_directory(settings_.file);
  std::filesystem::create_directory(settings_.file / "inside");
  script(answer(true, file_url()), HttpReply::text(pq::testing::read_text_file(pq::testing::fixture_path("list_items.parquet"))));
  auto r = refresh(true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->size(), 3u);
  EXPECT_TRUE(logged_starting("fail to read security file "));
  EXPECT_TRUE(logged_starting("fail to save security file "));
  EXPECT_TRUE(std::filesystem::is_directory(settings_.file / "inside"));
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The iterator does not enter subfolders, so "inside" is not counted and the one entry is the
  // directory at the kept path. A leftover temporary file would make it 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename() != "test-ca.pem";
  EXPECT_EQ(entries, 1u);
}

// A server that never finishes the body: the time limit of the engine clock ends the download,
// and the kept file is untouched.
TEST_F(SyncTest, StalledDownloadEndsAtTheTimeLimit) {
  // Taken over before the refresh starts, so that its limit of 120 seconds can pass without real
  // waiting.
  engine::runtime::ClockControl clock;
  keep(kept_list());
  Bytes before = kept();
  HttpReply stalled = HttpReply::text("PAR1");
  stalled.trickle = mc::testing::Trickle{".", 50ms};
  // The reply announces 1000000 bytes but begins with only "PAR1" and then trickles, so the
  // download is still unfinished when the time limit passes.
  stalled.headers.push_back({"Content-Length", "1000000"});
  script(answer(true, file_url()), stalled);
  auto future = engine::runtime::start(sync_security_list_file(client_, true, settings_));
  // The second request is the download, so time moves only once that is under way. The loop
  // advances by a full limit until the future is ready, so no single step has to fall after the
  // timer was set.
  ASSERT_TRUE(server_.wait_for_requests(2));
  while (future.wait_for(10ms) != std::future_status::ready) clock.advance(settings_.download_time_limit);
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(kept(), before);
}

// The limits come from the build settings; the kept file lives in the application's data folder.
TEST_F(SyncTest, DefaultSettings) {
  // Moves the data folder into the temporary one, so the expected path is dir_, one folder, then
  // "security-list".
  mc::testing::ScopedEnv data("XDG_DATA_HOME", dir_.path().string());
  auto s = default_sync_settings();
  EXPECT_EQ(s.max_download_bytes, std::size_t{64} << 20);
  EXPECT_EQ(s.download_time_limit, std::chrono::seconds(120));
  EXPECT_EQ(s.max_decoded_ratio, 32u);
  EXPECT_EQ(list_read_limits(s, 1000).max_total_decoded_bytes, 32000u);
  // Half of SIZE_MAX times 32 would overflow, so the limit stops at SIZE_MAX, while 1000 bytes
  // above give exactly 32 times their size.
  EXPECT_EQ(list_read_limits(s, SIZE_MAX / 2).max_total_decoded_bytes, SIZE_MAX);
  EXPECT_EQ(s.file.filename(), "security-list");
  EXPECT_EQ(s.file.parent_path().parent_path(), dir_.path());
}

}  // namespace
}  // namespace engine_search::request
