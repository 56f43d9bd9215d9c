/*
 * Exercises the fetch of the quote configuration end to end: the session store's cached text and
 * hash, the request to the back-end, the writes that follow an update, and the tables in force
 * afterwards. The fixture installs an HTTP client aimed at a local HTTPS server and a store that
 * logs its calls, so each test seeds the store, sets an answer, runs a fetch and compares
 * requests, store calls, stored values and tables. The client, the session store and the tables
 * are process-wide, which is why the fixture sets them anew for each test. The last test reads the
 * back-end's answer record alone, without server or store.
 */
#include "engine/components/quote/api/config/quote_app/quote_app.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/session/global.h"
#include "engine/app/app_info.h"
#include "engine/components/quote/config/quote_app/quote_app.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/test_support.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::components::quote::api::config::quote_app {
namespace {

namespace cfg = components::quote::config::quote_app;
using mc::testing::HttpReply;
using mc::testing::HttpServer;

// The two samples differ in interest rate, so tables built from one never equal tables built from
// the other. No map in either has more than one entry, which keeps their written text independent
// of the unordered maps' iteration order and lets tests compare it as a string.
constexpr const char* kConfigA =
    R"({"exchange_detail":{"SEHK":"Main Board"},"extra_config":{"interest_rate":"0.01"},"guide":{},"quote_code":{},"quote_tag":{},"region":{},"tradeday_config":{}})";
constexpr const char* kConfigB =
    R"({"exchange_detail":{},"extra_config":{"interest_rate":"0.02"},"guide":{},"quote_code":{"105":{"sub_code":{},"title_map":{"en":"Trading"}}},"quote_tag":{},"region":{},"tradeday_config":{}})";

// The result is dereferenced unchecked, so the text must be a readable configuration.
cfg::QuoteAppConfig config_of(const char* text) { return *cfg::read_quote_app_config(text); }

// A session store that records its calls in order and can end the run at one key's write, the way
// a process that ends there would leave the store.
class RecordingStore final : public engine::api::session::SessionStore {
 public:
  // Lives outside the store object, so the fixture can seed and inspect it after the store has
  // been handed to the session layer. The mutex guards every member.
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::vector<std::string> calls;  // "get k", "set k"
    std::string end_after_set;       // the run ends right after this key is written
    bool fault_on_get = false;       // a broken invariant in the store
  };
  explicit RecordingStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string debug() const override { return "RecordingStore"; }
  // The call is logged before the fault is raised, because the fault test waits for that log entry
  // to learn that the task has reached its read. The flag is copied under the same lock that logs
  // the call, and the lock is released before faulting.
  engine::api::session::StoreTask<std::optional<std::string>> get(std::string key) override {
    bool broken = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back("get " + key);
      broken = shared_->fault_on_get;
    }
    if (broken) engine::fault("poison");
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->values.find(key);
    co_return it == shared_->values.end() ? std::nullopt : std::optional(it->second);
  }
  // The value is stored before the throw, so a run ended here leaves this write in place and makes
  // none of the later ones.
  engine::api::session::StoreTask<void> set(std::string key, std::string value) override {
    bool end = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back("set " + key);
      shared_->values[key] = value;
      end = key == shared_->end_after_set;
    }
    if (end) throw std::runtime_error("process ended");
    co_return;
  }
  // Removals change the values but are not logged, so they would not show up in a test's expected
  // calls.
  engine::api::session::StoreTask<void> remove(std::string key) override {
    std::lock_guard lock(shared_->mutex);
    shared_->values.erase(key);
    co_return;
  }
  engine::api::session::StoreTask<void> clear() override { co_return; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The whole task, run on the engine runtime until it ends.
void run_fetch() {
  // The lambda captures nothing, so the coroutine refers to no closure state. No outcome comes
  // back from the fetch here; tests look at the log, the store and the tables instead.
  runtime::run([]() -> runtime::Task<int> {
    co_await fetch_quote_app_config();
    co_return 0;
  }());
}

// Wraps data in the back-end's envelope. The argument is inserted as raw JSON, which lets cases
// pass malformed or incomplete records.
std::string answer(const std::string& data) { return R"({"code":0,"message":"","data":)" + data + "}"; }
// The hash goes in unescaped, so it must not contain quotes or backslashes. The configuration text
// may hold anything, since it travels as base64.
std::string update_answer(const std::string& hash, const std::string& config_text) {
  return answer(R"({"has_update":true,"hash_code":")" + hash + R"(","file_data":")" + util::base64_encode(config_text) + "\"}");
}
// The hash in this answer must not reach the store: the "no update" cases expect the stored hash
// to stay as it was seeded.
std::string no_update_answer() { return answer(R"({"has_update":false,"hash_code":"ignored","file_data":""})"); }

class QuoteConfigFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Published once for the suite, before the first fixture is constructed.
    app::AppInfo info;
    info.version = "1";
    app::publish_app_info(info);
  }

  // The certificate file is written into the temporary directory and added to the client's trusted
  // authorities, so that the client accepts the local HTTPS server.
  QuoteConfigFetch() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {
    auto builder = helper::tls::build_api_client({});
    builder.settings().extra_ca_file = ca_file_;
    // The base address ends in "/api", so a request for "/v2/quote/app_config" arrives at the
    // server as "/api/v2/quote/app_config", the path the routes use.
    auto client = http::update_service_client(http::set_base_url(http::new_http_client(), server_.url("/api")), builder.build());
    http::install_global_http_client(std::make_shared<const http::HttpClient>(std::move(client)));
    engine::api::session::replace_session_store(std::make_shared<RecordingStore>(store_));
    // The tables outlive a test, so without this a configuration published by an earlier one could
    // satisfy an assertion here.
    cfg::reset_quote_tables_for_testing();
    // Answers the clock request that follows the configuration request in a full fetch.
    server_.on("/api/_ping", HttpReply{.headers = {{"x-now", "1800000000"}}, .body = R"({"code":0,"data":{}})"});
  }

  void route_answers() {
    // The handler reads the reply at request time, under the lock, so answer_with can change the
    // answer between runs. A test that needs its own handler for this path must not call
    // route_answers first.
    server_.on("/api/v2/quote/app_config", [this](const mc::testing::HttpRequest&) {
      std::lock_guard lock(reply_mutex_);
      return reply_;
    });
  }

  // Routes cannot be replaced (the first added wins), so the one route answers what was set last.
  void answer_with(HttpReply reply) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
  }

  // An absent optional leaves the key out of the store, which is a different case from an empty
  // string. The call log is emptied last, so it starts with the next run; the end and fault
  // switches are left alone.
  void seed(std::optional<std::string> value, std::optional<std::string> hash) {
    std::lock_guard lock(store_->mutex);
    store_->values.clear();
    if (value) store_->values[std::string(kValueKey)] = *value;
    if (hash) store_->values[std::string(kHashKey)] = *hash;
    store_->calls.clear();
  }
  // Takes the log and leaves it empty, so a second call returns only what was logged since the
  // first.
  std::vector<std::string> calls() {
    std::lock_guard lock(store_->mutex);
    return std::exchange(store_->calls, {});
  }
  // Looks into the map directly, so checking a value adds no entry to the call log.
  std::optional<std::string> stored(std::string_view key) {
    std::lock_guard lock(store_->mutex);
    auto it = store_->values.find(std::string(key));
    return it == store_->values.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<mc::testing::HttpRequest> requests_to(std::string_view path) {
    std::vector<mc::testing::HttpRequest> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  // The route handler uses this mutex and the reply. Declared before the server, they are
  // destroyed after it.
  std::mutex reply_mutex_;
  HttpReply reply_;
  // Must stay ahead of ca_file_, whose initializer writes the certificate into this directory.
  mc::testing::TempDir dir_;
  std::string ca_file_;
  HttpServer server_{HttpServer::https()};
  std::shared_ptr<RecordingStore::Shared> store_ = std::make_shared<RecordingStore::Shared>();
  log::LogCapture capture_;
};

// These must match the verb, space and key that RecordingStore logs. The keys are spelled out
// rather than built from kValueKey and kHashKey, so a change to a key's text, which would orphan
// existing caches, fails the tests.
const std::string kGetValue = "get app:quote_config::value";
const std::string kGetHash = "get app:quote_config::hash";
const std::string kSetValue = "set app:quote_config::value";
const std::string kSetHash = "set app:quote_config::hash";

TEST_F(QuoteConfigFetch, Scenarios) {
  route_answers();
  const std::string written_a = cfg::write_quote_app_config(config_of(kConfigA));
  // Complete except for the required guide. Such a cached text counts as no cache: its hash is not
  // even read, the request carries no query, and no fetch error is expected.
  const std::string no_guide =
      R"({"exchange_detail":{},"extra_config":{"interest_rate":"1"},"quote_code":{},"quote_tag":{},"region":{},"tradeday_config":{}})";
  // One row is a full run: what the cache holds, what the back-end answers and what must be true
  // afterwards. When a fetch fails, the tables stay empty even if a readable configuration was
  // cached, and the cached value and hash are left untouched.
  struct Case {
    std::string name;
    std::optional<std::string> cached_value;
    std::optional<std::string> cached_hash;
    HttpReply reply;
    // Form-encoded: the hash "a b&c" must arrive as "hash_code=a+b%26c". It is empty when no
    // usable hash was cached.
    std::string query;                              // what the request carries
    std::optional<const char*> published;           // the configuration in force after; none: empty
    std::vector<std::string> calls;                 // session store calls, in order
    std::optional<std::string> value_after, hash_after;
    std::string error;                              // start of the "fail to fetch" line's value
    bool base64_line = false;
  } cases[] = {
      {"nothing cached, update", std::nullopt, std::nullopt, HttpReply::json(update_answer("h2", kConfigB)), "",
       kConfigB, {kGetValue, kSetValue, kSetHash}, cfg::write_quote_app_config(config_of(kConfigB)), "h2", ""},
      {"cached with hash, no update", written_a, "h1", HttpReply::json(no_update_answer()), "hash_code=h1", kConfigA,
       {kGetValue, kGetHash}, written_a, "h1", ""},
      {"hash missing", written_a, std::nullopt, HttpReply::json(no_update_answer()), "", kConfigA,
       {kGetValue, kGetHash}, written_a, std::nullopt, ""},
      {"hash empty", written_a, "", HttpReply::json(no_update_answer()), "", kConfigA, {kGetValue, kGetHash}, written_a, "", ""},
      {"hash needing escapes", written_a, "a b&c", HttpReply::json(no_update_answer()), "hash_code=a+b%26c", kConfigA,
       {kGetValue, kGetHash}, written_a, "a b&c", ""},
      {"cached text not JSON", "{not json", "h1", HttpReply::json(no_update_answer()), "", std::nullopt, {kGetValue},
       "{not json", "h1", ""},
      {"cached text lacks guide", no_guide, "h1", HttpReply::json(no_update_answer()), "", std::nullopt, {kGetValue}, no_guide,
       "h1", ""},
      {"no update, nothing cached", std::nullopt, std::nullopt, HttpReply::json(no_update_answer()), "", std::nullopt,
       {kGetValue}, std::nullopt, std::nullopt, ""},
      {"update replaces the cache", written_a, "h1", HttpReply::json(update_answer("h2", kConfigB)), "hash_code=h1", kConfigB,
       {kGetValue, kGetHash, kSetValue, kSetHash}, cfg::write_quote_app_config(config_of(kConfigB)), "h2", ""},
      {"HTTP failure", written_a, "h1", HttpReply::json(R"({"code":500001,"message":"busy","data":null})", 503),
       "hash_code=h1", std::nullopt, {kGetValue, kGetHash}, written_a, "h1", "HTTP response error: "},
      {"answer without file_data", written_a, "h1", HttpReply::json(answer(R"({"has_update":false,"hash_code":"h"})")),
       "hash_code=h1", std::nullopt, {kGetValue, kGetHash}, written_a, "h1",
       "fail to unmarshal json response: missing field `file_data` (code Unmarshal)"},
      {"has_update as a string", written_a, "h1",
       HttpReply::json(answer(R"({"has_update":"true","hash_code":"h","file_data":""})")), "hash_code=h1", std::nullopt,
       {kGetValue, kGetHash}, written_a, "h1", "fail to unmarshal json response: invalid type: string \"true\", expected a boolean"},
      {"a key twice", written_a, "h1",
       HttpReply::json(answer(R"({"has_update":false,"hash_code":"h","hash_code":"h","file_data":""})")), "hash_code=h1",
       std::nullopt, {kGetValue, kGetHash}, written_a, "h1", "fail to unmarshal json response: duplicate field `hash_code`"},
      {"file_data without padding", std::nullopt, std::nullopt,
       HttpReply::json(answer(R"({"has_update":true,"hash_code":"h2","file_data":"e30"})")), "", std::nullopt, {kGetValue},
       std::nullopt, std::nullopt, "fail to decode base64: Invalid padding", true},
      {"file_data with a line break", std::nullopt, std::nullopt,
       HttpReply::json(answer(R"({"has_update":true,"hash_code":"h2","file_data":"e3\n0="})")), "", std::nullopt, {kGetValue},
       std::nullopt, std::nullopt, "fail to decode base64: Invalid symbol 10, offset 2.", true},
      {"decoded text is no configuration", std::nullopt, std::nullopt, HttpReply::json(update_answer("h2", R"({"region":{}})")),
       "", std::nullopt, {kGetValue}, std::nullopt, std::nullopt, "fail to unmarshal json response: missing field `exchange_detail`"},
      {"decoded text names region twice", std::nullopt, std::nullopt,
       HttpReply::json(update_answer("h2", std::string(R"({"region":{},)") + (kConfigB + 1))), "", std::nullopt, {kGetValue},
       std::nullopt, std::nullopt, "fail to unmarshal json response: duplicate field `region`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.cached_value, c.cached_hash);
    cfg::reset_quote_tables_for_testing();
    capture_.clear();
    answer_with(c.reply);
    // The server keeps the requests of earlier rows, so this row's begin at this index: the
    // configuration request at before, the clock request at before + 1.
    const std::size_t before = server_.request_count();

    run_fetch();

    auto requests = server_.requests();
    // Stops the test on a mismatch, since the checks below index both new requests.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].path(), "/api/v2/quote/app_config");
    EXPECT_EQ(requests[before].method, "GET");
    EXPECT_EQ(requests[before].query(), c.query);
    // The clock step runs after every outcome.
    EXPECT_EQ(requests[before + 1].path(), "/api/_ping");

    // A row without a published configuration expects the default-constructed one, which is what
    // the reset tables hold.
    EXPECT_EQ(*cfg::load_quote_tables(), c.published ? config_of(*c.published) : cfg::QuoteAppConfig{});
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(stored(kValueKey), c.value_after);
    EXPECT_EQ(stored(kHashKey), c.hash_after);

    std::vector<std::string> errors;
    for (const auto& e : capture_.events()) {
      if (e.level != log::Level::error) continue;
      if (e.message.starts_with("fail to fetch quote config: ")) {
        EXPECT_EQ(e.target, "engine::context");
        // 28 is the length of the prefix matched above, so what remains is the error text itself.
        errors.push_back(e.message.substr(28));
      } else if (e.message.starts_with("fail to decode base64 for quote_app file_data: ")) {
        EXPECT_EQ(e.target, "engine::components::quote::config::quote_app");
        EXPECT_TRUE(c.base64_line);
        errors.push_back("base64");
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // A base64 failure logs two lines, the decoding one first and the general fetch line last,
      // so back() is the fetch line in either case. Only its beginning is compared, because a
      // position may follow.
      ASSERT_EQ(errors.size(), c.base64_line ? 2u : 1u);
      EXPECT_TRUE(errors.back().starts_with(c.error)) << errors.back();
    }
  }
}

TEST_F(QuoteConfigFetch, CachedTextIsTheCompactWrittenForm) {
  route_answers();
  seed(std::nullopt, std::nullopt);
  // The array form lists the seven members in declared order, with the rate as a number. What gets
  // cached is the record written anew, not the received text, so the rate 3 comes out as the
  // string "3".
  const std::string array_form = R"([{},{"interest_rate":3},{},{},{},{},{}])";
  answer_with(HttpReply::json(update_answer("h9", array_form)));
  auto in_force = runtime::run(refresh_quote_app_config());
  // Compares the two handles, not the configurations behind them: the refresh returns the very
  // object that was put in force.
  EXPECT_EQ(in_force, cfg::load_quote_tables());
  EXPECT_EQ(stored(kValueKey),
            R"({"exchange_detail":{},"extra_config":{"interest_rate":"3"},"guide":{},"quote_code":{},"quote_tag":{},"region":{},"tradeday_config":{}})");
  EXPECT_EQ(stored(kHashKey), "h9");
}

// The back-end of these runs answers "no update" exactly when the hash sent is the newest one.
TEST_F(QuoteConfigFetch, AnEndBetweenTheTwoWritesGetsTheUpdateAgain) {
  server_.on("/api/v2/quote/app_config", [](const mc::testing::HttpRequest& r) {
    return r.query() == "hash_code=h2" ? HttpReply::json(no_update_answer()) : HttpReply::json(update_answer("h2", kConfigB));
  });
  seed(cfg::write_quote_app_config(config_of(kConfigA)), "h1");
  {
    std::lock_guard lock(store_->mutex);
    // Ends the run between the two writes. The value has to go first: with the hash first, an end
    // here would leave "h2" beside the old configuration, and the back-end would then answer "no
    // update" for good.
    store_->end_after_set = std::string(kValueKey);
  }
  // The refresh itself lets the store's exception through to its caller.
  EXPECT_THROW(runtime::run(refresh_quote_app_config()), std::runtime_error);
  // The new value stands beside the old hash; nothing was published.
  EXPECT_EQ(stored(kHashKey), "h1");
  EXPECT_EQ(*cfg::load_quote_tables(), cfg::QuoteAppConfig{});

  // The next process sends the old hash and gets the update again.
  {
    std::lock_guard lock(store_->mutex);
    store_->end_after_set.clear();
    // Drops the interrupted run's entries, so the comparison below sees only the second run.
    store_->calls.clear();
  }
  runtime::run(refresh_quote_app_config());
  // The refresh alone makes no clock request, so the last request is the one for the
  // configuration.
  EXPECT_EQ(server_.requests().back().query(), "hash_code=h1");
  EXPECT_EQ(calls(), (std::vector<std::string>{kGetValue, kGetHash, kSetValue, kSetHash}));
  EXPECT_EQ(stored(kHashKey), "h2");
  EXPECT_EQ(*cfg::load_quote_tables(), config_of(kConfigB));

  // And the one after that is up to date.
  cfg::reset_quote_tables_for_testing();
  runtime::run(refresh_quote_app_config());
  EXPECT_EQ(server_.requests().back().query(), "hash_code=h2");
  // The answer was "no update" and the tables had been reset, so this configuration can only have
  // come from the cached text.
  EXPECT_EQ(*cfg::load_quote_tables(), config_of(kConfigB));
}

TEST_F(QuoteConfigFetch, AFaultEndsTheDetachedTaskOnly) {
  route_answers();
  answer_with(HttpReply::json(update_answer("h2", kConfigB)));
  seed(std::nullopt, std::nullopt);
  {
    std::lock_guard lock(store_->mutex);
    store_->fault_on_get = true;
  }
  // Returns without waiting for the task, hence the polling below, which gives up after about 20
  // seconds.
  quote_config_task();
  // The task faults at its first read and ends; the runtime and later tasks carry on.
  for (int i = 0; i < 20000 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lock(store_->mutex);
    // Clearing the flag now cannot spare the task its fault: its read copied the flag in the same
    // locked section that logged the call.
    store_->fault_on_get = false;
  }
  runtime::run(refresh_quote_app_config());
  EXPECT_EQ(*cfg::load_quote_tables(), config_of(kConfigB));
}

TEST(QuoteAppAnswer, ReadsStrictly) {
  struct Case {
    std::string json;
    // Compared in full, unlike the scenario errors. The "struct QuoteAppConfig" in these texts is
    // the three-field answer, not the seven-member configuration.
    std::string error;  // "" reads
  } cases[] = {
      {R"({"has_update":true,"hash_code":"h","file_data":"e30="})", ""},
      {R"([false,"h",""])", ""},
      {R"([false,"h"])", "invalid length 2, expected struct QuoteAppConfig with 3 elements"},
      {R"({"has_update":false,"hash_code":"h"})", "missing field `file_data`"},
      {R"({"has_update":1,"hash_code":"h","file_data":""})", "invalid type: integer `1`, expected a boolean"},
      {R"({"has_update":false,"hash_code":null,"file_data":""})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct QuoteAppConfig"},
  };
  for (const auto& c : cases) {
    auto value = util::json::parse(c.json);
    // Each text must be valid JSON, so that a failure comes from reading the record and not from
    // parsing.
    ASSERT_TRUE(value.has_value());
    auto r = read_quote_app_answer(*value);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.json;
    else
      EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace engine::components::quote::api::config::quote_app
