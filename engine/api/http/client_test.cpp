/*
 * Tests the HTTP client's value operations, its cells and its send path. The value tests build a
 * client, change it and inspect headers, base URL or fault text without sending anything. The send
 * tests either put a recording service into the client, so the request can be read just before a
 * transport would take it, or talk to a local HTTPS server through a transport that trusts the
 * test CA. The application info, the base service maker and the global client are process-wide, so
 * a test that replaces the maker or the global client puts a working one back before it ends.
 */
#include "engine/api/http/client.h"

#include <future>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/service/transport_service.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/test_support.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace engine::api::http {
namespace {

using namespace std::chrono_literals;
using runtime::run;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
namespace json = util::json;

// Fills the version, the build and both optional records, device and OS, so that a client built
// from it carries the full set of eleven default headers. Leaving out the records drops the last
// five.
app::AppInfo test_app() {
  app::AppInfo info;
  info.version = "2.4.0";
  info.build = "240";
  info.kind = app::AppKind::Pro;
  info.device = app::DeviceInfo{"dev-1", "desk", "Model 7"};
  info.os = app::OsInfo{"linux", "6.1.0"};
  return info;
}

// Keeps the map's iteration order and the spelling it stores, so a comparison with a list checks
// order and lower-casing as well as presence.
std::vector<std::string> names_of(const HeaderMap& headers) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) out.push_back(n);
  return out;
}

// The message of the fault `f` raises; empty when it raises none.
template <class F>
std::string fault_text(F&& f) {
  runtime::FaultHookScope quiet;
  try {
    f();
  } catch (const Fault& e) {
    // Only engine faults are turned into text; another exception type passes through and fails the
    // test.
    return e.what();
  }
  // An empty result stands for "no fault", which lets a test assert that an input is accepted.
  return {};
}

// Dereferences the parse result unchecked, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Records what the service layer receives.
class RecordingService final : public Service {
 public:
  // Holds copies, because `call` gets its context and request by reference and the test reads them
  // after the call has finished.
  struct Seen {
    std::string account_channel;
    std::optional<std::string> body;
    helper::tls::Request request;
    std::unordered_map<std::string, std::string> meta;
  };
  // Shared by pointer so that clones made by `clone_box` append to the same list. A test copies
  // this pointer before it moves the recorder into a client, and reads the list through it
  // afterwards.
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();

  std::string debug() const override { return "RecordingService"; }
  std::unique_ptr<Service> clone_box() const override { return std::make_unique<RecordingService>(*this); }
  // There is no transport behind this service: it reports null and ignores a new one, so nothing
  // can reach the network through it.
  TransportClientPtr client() const override { return nullptr; }
  void set_client(TransportClientPtr) override {}
  // Stores the JSON body as text next to the finished request, so a test can compare the value
  // handed over with the bytes to be sent. It then answers with success at once.
  AsyncResult<ApiResponse> call(const service::RequestContext& context, const helper::tls::Request& request) override {
    seen->push_back(Seen{context.account_channel, context.body ? std::optional(json::to_text(*context.body)) : std::nullopt,
                         request, context.meta});
    co_return ApiResponse{json::Value("ok"), {}};
  }
};

// GoogleTest builds a new fixture for each test, so the server starts with no recorded requests
// and index 0 is the first request of the test at hand.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. `new_http_client` faults until application info
  // exists, so nearly every test here depends on it.
  static void SetUpTestSuite() { app::publish_app_info(test_app()); }

  HttpClientTest() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {}

  // A client for the test server, trusting the test CA.
  HttpClient client_for(const HttpServer& server, std::string path = "/api") {
    // The CA file has to be in the settings before `build`, or the TLS handshake with the test
    // server would be refused. The default path "/api" becomes part of the base URL, so a request
    // for "/v1/who" arrives at the server as "/api/v1/who".
    auto builder = helper::tls::build_api_client({});
    builder.settings().extra_ca_file = ca_file_;
    transport_ = builder.build();
    return update_service_client(set_base_url(new_http_client(), server.url(path)), transport_);
  }

  // Must stay declared before `ca_file_`: members are initialised in declaration order, and the
  // certificate is written into this directory.
  mc::testing::TempDir dir_;
  std::string ca_file_;
  TransportClientPtr transport_;
  HttpServer server_{HttpServer::https()};
};

TEST_F(HttpClientTest, DefaultHeadersInTheirOrder) {
  HttpClient client = new_http_client();
  EXPECT_EQ(names_of(client.headers),
            (std::vector<std::string>{"x-engine-version", "accept-language", "user-agent", "x-application-version",
                                      "x-application-build", "x-bundle-id", "x-device-id", "x-device-name", "x-device-model",
                                      "x-os-version", "x-platform"}));
  EXPECT_EQ(*client.headers.find("x-engine-version"), "v0.11.12-16-g94882d0f");
  EXPECT_EQ(*client.headers.find("accept-language"), "en");
  EXPECT_EQ(*client.headers.find("user-agent"), "linux/x86_64 engine/v0.11.12-16-g94882d0f");
  EXPECT_EQ(*client.headers.find("x-bundle-id"), "global.tessaro.app.desktop");
  EXPECT_EQ(*client.headers.find("x-platform"), "desktop-linux");
  EXPECT_EQ(client.base_url.text(), "https://openapi.tessaro.invalid/");
  EXPECT_TRUE(client.session_id.empty());
  ASSERT_TRUE(client.service);
  EXPECT_EQ(client.service->client(), helper::tls::default_transport_client());

  // They reach the wire in that order, before the request's own.
  server_.on("/api/v1/who", HttpReply::json(R"({"code":0,"data":1})"));
  HttpClient live = client_for(server_);
  RequestOptions options;
  options.headers.emplace("x-extra", "1");
  auto answer = run(http_get(live, "/v1/who", nullptr, options));
  ASSERT_TRUE(answer) << describe(answer.error());
  std::vector<std::string> received;
  // Taken by value, so the loop below does not depend on how long the list returned by
  // `requests()` lives.
  const auto request = server_.requests().at(0);
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative char
    // values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Drops what the transport adds by itself, such as the host header, so that only engine
    // headers and the request's own are compared.
    if (lower.starts_with("x-") || lower == "accept-language" || lower == "user-agent") received.push_back(lower);
  }
  auto expected = names_of(client.headers);
  expected.push_back("x-extra");
  EXPECT_EQ(received, expected);
}

// The client module builds no service itself: a fresh client sends through what the layer above
// installed (the services install their plain transport service when they are linked in).
TEST_F(HttpClientTest, FreshClientsSendThroughTheInstalledBaseService) {
  HttpClient plain = new_http_client();
  ASSERT_TRUE(plain.service);
  EXPECT_NE(dynamic_cast<service::TransportService*>(plain.service.get()), nullptr) << plain.service->debug();

  // Static because the maker is a plain function pointer: the lambda may not capture, but it can
  // still write to a static variable.
  static TransportClientPtr handed;
  install_base_service_maker([](TransportClientPtr transport) -> ServicePtr {
    handed = std::move(transport);
    return std::make_shared<RecordingService>();
  });
  HttpClient recorded = new_http_client();
  EXPECT_EQ(recorded.service->debug(), "RecordingService");
  EXPECT_EQ(handed, helper::tls::default_transport_client());

  // A null maker counts as none installed, so the next fresh client faults.
  install_base_service_maker(nullptr);
  EXPECT_EQ(fault_text([] { (void)new_http_client(); }), "no base service installed");

  // Puts a transport service maker back. The maker is process-wide, and later tests in the same
  // process would otherwise fault in `new_http_client`.
  install_base_service_maker([](TransportClientPtr transport) -> ServicePtr {
    return std::make_shared<service::TransportService>(std::move(transport));
  });
  EXPECT_EQ(new_http_client().service->client(), helper::tls::default_transport_client());
}

TEST_F(HttpClientTest, DefaultHeadersFollowTheApplication) {
  // With no device and no OS, their five headers are left out, while version and build keep theirs
  // although neither was set here.
  app::AppInfo bare;
  bare.kind = app::AppKind::Qrn;
  EXPECT_EQ(names_of(default_headers(bare)), (std::vector<std::string>{"x-engine-version", "accept-language", "user-agent",
                                                                       "x-application-version", "x-application-build", "x-bundle-id"}));
  EXPECT_EQ(*default_headers(bare).find("x-bundle-id"), "global.tessaro.pellion.desktop");
  bare.kind = app::AppKind::Unknown;
  EXPECT_EQ(*default_headers(bare).find("x-bundle-id"), "Unknown");
  // An explicit bundle id wins over the one derived from the application kind.
  bare.bundle_id = "com.partner.app";
  EXPECT_EQ(*default_headers(bare).find("x-bundle-id"), "com.partner.app");

  // The OS name is matched with its case: "windows" becomes "desktop-win", but "Windows" is
  // unknown and passes through as it is, like "bsd".
  struct Case {
    std::string os;
    std::string platform;
  } cases[] = {{"windows", "desktop-win"}, {"macos", "desktop-mac"}, {"linux", "desktop-linux"}, {"Windows", "Windows"}, {"bsd", "bsd"}};
  for (const auto& c : cases) {
    app::AppInfo info;
    info.os = app::OsInfo{c.os, "1"};
    EXPECT_EQ(*default_headers(info).find("x-platform"), c.platform) << c.os;
  }
  app::AppInfo broken = test_app();
  // Written out unchecked, this name would end its header line and start a second header, so
  // building the headers must fault.
  broken.device->name = "desk\r\nx-injected: 1";
  EXPECT_EQ(fault_text([&] { default_headers(broken); }), "valid header value");
}

TEST_F(HttpClientTest, BaseUrlRules) {
  HttpClient client = new_http_client();
  // The base path always ends in a slash. Without it, resolving "v1/quote" against ".../api" would
  // replace the last segment and give ".../v1/quote" instead of ".../api/v1/quote".
  EXPECT_EQ(set_base_url(client, "https://api.example.test/api").base_url.text(), "https://api.example.test/api/");
  EXPECT_EQ(set_base_url(client, "https://api.example.test/api/").base_url.text(), "https://api.example.test/api/");
  EXPECT_EQ(set_base_url(client, "http://api.example.test").base_url.path(), "/");
  // A bare "?" or "#" is refused even with nothing after it. The query is checked before the
  // fragment, so "?a=1#f" reports the query. Parse failures carry the URL library's error name
  // after "valid base url: ".
  struct Case {
    std::string url;
    std::string fault;
  } cases[] = {
      {"ftp://api.example.test/", "HTTP/HTTPS schema only"},
      {"https://api.example.test/api?a=1", "base url doesn't support query"},
      {"https://api.example.test/api?", "base url doesn't support query"},
      {"https://api.example.test/api?a=1#f", "base url doesn't support query"},
      {"https://api.example.test/api#frag", "base url doesn't support fragment"},
      {"https://api.example.test/api#", "base url doesn't support fragment"},
      {"api.example.test/api", "valid base url: RelativeUrlWithoutBase"},
      {"https://api.example.test:99999/", "valid base url: InvalidPort"},
      {"http://:80/", "valid base url: EmptyHost"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_text([&] { set_base_url(client, c.url); }), c.fault) << c.url;
}

TEST_F(HttpClientTest, HeaderChanges) {
  HttpClient client = new_http_client();
  auto before = names_of(client.headers);
  EXPECT_EQ(names_of(set_header(client, "x-absent", "").headers), before);
  // Names match without regard to case, and a replaced header keeps its place, so the order of
  // names stays the same.
  HttpClient changed = set_header(client, "Accept-Language", "zh-HK");
  EXPECT_EQ(names_of(changed.headers), before);
  EXPECT_EQ(*changed.headers.find("accept-language"), "zh-HK");
  EXPECT_FALSE(set_header(client, "x-platform", "").headers.contains("x-platform"));
  // A new name goes to the end and is stored in lower case.
  EXPECT_EQ(names_of(set_header(client, "X-New", "v").headers).back(), "x-new");

  EXPECT_EQ(fault_text([&] { set_header(client, "x-bad", "a\r\nb"); }), "valid header value");
  // The explicit length keeps the NUL and the "b"; built from the literal alone, the string would
  // stop at "a" and be valid.
  EXPECT_EQ(fault_text([&] { set_header(client, "x-bad", std::string("a\0b", 3)); }), "valid header value");
  EXPECT_EQ(fault_text([&] { set_header(client, "bad name", "v"); }), "valid header key");
  // A tab is the one control character tried here that a header value may hold.
  EXPECT_EQ(fault_text([&] { set_header(client, "x-tab", "a\tb"); }), "");
  EXPECT_EQ(set_session_id(client, "acc-1").session_id, "acc-1");
}

TEST_F(HttpClientTest, BuildRequestUrl) {
  log::LogCapture capture;
  // A null member is skipped, and a list of pairs may repeat a key. A fragment is cut from the
  // first "#" of the last path segment, so "/v1/q#x#y" becomes "/v1/q?b=2", while the "#" in
  // "/a#b/c" stays because a slash follows it. An existing "?" makes the joint "&". The last two
  // queries are not flat records and leave the path unchanged.
  struct Case {
    std::string path;
    std::string query;
    std::string url;
  } cases[] = {
      {"/v1/quote", "null", "/v1/quote"},
      {"/v1/quote", "{}", "/v1/quote"},
      {"/v1/quote", R"({"a":1,"b":"x y&z","c":true,"d":-2,"e":null})", "/v1/quote?a=1&b=x+y%26z&c=true&d=-2"},
      {"/v1/quote?a=1", R"({"b":2})", "/v1/quote?a=1&b=2"},
      {"/v1/quote#frag", R"({"b":2})", "/v1/quote?b=2"},
      {"/v1/q#x#y", R"({"b":2})", "/v1/q?b=2"},
      {"/v1/q?a#f", R"({"b":2})", "/v1/q?a&b=2"},
      {"/a#b/c", R"({"b":2})", "/a#b/c?b=2"},
      {"/v1/quote", R"([["k","v"],["k","w"]])", "/v1/quote?k=v&k=w"},
      {"/v1/quote", R"({"nested":{"a":1}})", "/v1/quote"},
      {"/v1/quote", R"("text")", "/v1/quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_request_url(c.path, parse(c.query)), c.url) << c.path << " " << c.query;
  bool logged = false;
  for (const auto& e : capture.events())
    logged |= e.level == log::Level::error && e.message.starts_with("fail to serialize query parameters: ");
  EXPECT_TRUE(logged);
}

// A query that cannot be encoded is logged with its secrets masked.
TEST_F(HttpClientTest, UnencodableQueryLogsNoSecret) {
  log::LogCapture capture;
  // The nested object makes the encoding fail. One secret sits at the top level and one inside the
  // nested object, so masking has to reach both depths.
  EXPECT_EQ(build_request_url("/v1/login", parse(R"({"user":"u","password":"HUNTER2","nested":{"token":"T0KEN"}})")),
            "/v1/login");
  bool logged = false;
  for (const auto& e : capture.events()) {
    logged |= e.message.starts_with("fail to serialize query parameters: ");
    EXPECT_EQ(e.message.find("HUNTER2"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("T0KEN"), std::string::npos) << e.message;
  }
  EXPECT_TRUE(logged);
}

TEST_F(HttpClientTest, NewRequestResolvesAgainstTheBaseUrl) {
  HttpClient client = set_base_url(new_http_client(), "https://api.example.test/api/");
  // All leading slashes go, not just one: "//v1/quote" would otherwise be read as a host named
  // "v1". An empty path gives the base URL itself, and an absolute URL replaces the base entirely.
  struct Case {
    std::string path;
    std::string url;
  } cases[] = {
      {"/v1/quote", "https://api.example.test/api/v1/quote"},
      {"v1/quote", "https://api.example.test/api/v1/quote"},
      {"//v1/quote?x=1", "https://api.example.test/api/v1/quote?x=1"},
      {"", "https://api.example.test/api/"},
      {"https://other.example.test/x", "https://other.example.test/x"},
  };
  for (const auto& c : cases) {
    auto r = new_request(client, Method::Post, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->method, Method::Post);
    EXPECT_EQ(r->headers, client.headers);
    EXPECT_FALSE(r->body);
    EXPECT_FALSE(r->timeout);
  }
  // A port above 65535 makes the URL invalid, which comes back as an error value and not as a
  // fault.
  EXPECT_FALSE(new_request(client, Method::Get, "http://api.example.test:99999/"));
}

// Routes are joined to the base URL by a shortcut when that gives the text the URL library gives:
// both agree on every shape of route, whichever way each one takes.
TEST_F(HttpClientTest, NewRequestJoinsEveryRouteAsTheUrlLibraryDoes) {
  for (const char* base : {"https://api.example.test/api/", "http://127.0.0.1:8080/", "https://api.example.test/v2"}) {
    HttpClient client = set_base_url(new_http_client(), base);
    // Covers plain routes and shapes that need care: dot segments, which resolving removes,
    // malformed escapes such as "%zz", spaces, fragments, UTF-8 escapes, and "x:y", which can be
    // read as a URL with its own scheme. No route starts with a slash, because `new_request`
    // strips it and a direct `join` would not.
    for (const char* path : {"v1/quote", "v1/quote?counter_id=ST%2FUS%2FAAPL&x=a+b", "v1/quote?n=1.5&m=-2", "a/b/c/",
                             "v1/./quote", "v1/../quote", "./x", "../x", "v1/.hidden", "x?a=..", "v1/quote?x=%2f",
                             "v1/quote?x=%zz", "v1/quote%", "v1/q uote", "v1/quote#frag", "v1/quote?a=1?b=2", "a,b~c_d",
                             "v1/quote?x=%E4%BD%A0", "v1//quote", "x:y", "?only=query"}) {
      auto r = new_request(client, Method::Get, path);
      // The library's own join is the reference. If both sides refuse a route, that counts as
      // agreement too.
      auto joined = client.base_url.join(path);
      ASSERT_EQ(r.has_value(), joined.has_value()) << base << " + " << path;
      if (r) EXPECT_EQ(r->url, joined->text()) << base << " + " << path;
    }
  }
}

TEST_F(HttpClientTest, SendHandsOptionsToTheService) {
  auto recorder = std::make_unique<RecordingService>();
  auto seen = recorder->seen;
  HttpClient client = set_session_id(set_service(set_base_url(new_http_client(), "https://api.example.test/"), std::move(recorder)), "sess");

  RequestOptions options;
  options.headers = {{"Accept-Language", "zh-CN"}, {"x-extra", "1"}};
  options.meta = {{"route", "quote"}};
  options.timeout = 500ms;
  ASSERT_TRUE(run(http_post(client, "/v1/order", parse(R"({"qty":1})"), options)));
  ASSERT_TRUE(run(http_get(client, "/v1/quote", parse(R"({"a":1})"), default_request_options())));
  RequestOptions with_channel;
  with_channel.account_channel = "lb_papertrading";
  ASSERT_TRUE(run(http_delete(client, "/v1/order", nullptr, with_channel)));
  ASSERT_TRUE(run(http_put(client, "/v1/order", parse("[1]"), proto_request_options())));

  ASSERT_EQ(seen->size(), 4u);
  const auto& post = (*seen)[0];
  // The options name no account channel, so the session id is used in its place.
  EXPECT_EQ(post.account_channel, "sess");
  EXPECT_EQ(post.body, R"({"qty":1})");
  EXPECT_EQ(post.request.body, R"({"qty":1})");
  EXPECT_EQ(*post.request.headers.find("content-type"), "application/json");
  EXPECT_EQ(post.request.timeout, 500ms);
  EXPECT_EQ(post.meta.at("route"), "quote");
  auto names = names_of(post.request.headers);
  EXPECT_EQ(names[1], "accept-language");  // overridden in place
  EXPECT_EQ(*post.request.headers.find("accept-language"), "zh-CN");
  EXPECT_EQ(*client.headers.find("accept-language"), "en");  // for that request only

  const auto& get = (*seen)[1];
  EXPECT_EQ(get.request.url, "https://api.example.test/v1/quote?a=1");
  EXPECT_EQ(get.request.method, Method::Get);
  // The zero time-out of the default options leaves the request's field unset instead of asking
  // for a time-out of zero.
  EXPECT_FALSE(get.request.timeout);
  // For a GET the JSON value becomes the query string, so neither the context nor the request has
  // a body.
  EXPECT_FALSE(get.body);
  EXPECT_FALSE(get.request.body);
  // A channel named in the options takes precedence over the client's session id.
  EXPECT_EQ((*seen)[2].account_channel, "lb_papertrading");
  EXPECT_EQ((*seen)[2].request.method, Method::Delete);
  EXPECT_EQ(*(*seen)[3].request.headers.find("accept"), "application/proto");
}

TEST_F(HttpClientTest, BadOptionHeadersAndPathsFailWithoutSending) {
  auto recorder = std::make_unique<RecordingService>();
  auto seen = recorder->seen;
  HttpClient client = set_service(new_http_client(), std::move(recorder));
  struct Case {
    std::string name;
    std::string value;
    std::string reason;
  } cases[] = {
      {"x-ok", "a\r\nx-injected: 1", "valid header value"},
      {"x-ok", "a\nb", "valid header value"},
      {"x-ok", std::string("a\0b", 3), "valid header value"},
      {"x bad", "v", "valid header key"},
      {"x\r\nbad", "v", "valid header key"},
  };
  for (const auto& c : cases) {
    RequestOptions options;
    options.headers.emplace(c.name, c.value);
    auto r = run(http_get(client, "/v1/x", nullptr, options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError::other(ErrorCode::SendingRequest, c.reason));
  }
  auto bad_path = run(http_get(client, "http://api.example.test:99999/", nullptr, default_request_options()));
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().is_other());
  EXPECT_EQ(bad_path.error().engine_code(), ErrorCode::SendingRequest);
  // The headers and the path are checked before the service is called, so none of the failed
  // requests was recorded.
  EXPECT_TRUE(seen->empty());
}

TEST_F(HttpClientTest, TimeoutsMapToTheirCodes) {
  mc::testing::Gate gate;
  // The reply's head is held back until the gate opens, so the 200 ms time-out has to end each
  // request.
  server_.on("/api/slow", HttpReply{.body = "{}", .hold_head = gate});
  HttpClient client = client_for(server_);
  RequestOptions options;
  options.timeout = 200ms;
  options.headers.emplace("uber-trace-id", "trace-1");
  auto get = run(http_get(client, "/slow", nullptr, options));
  ASSERT_FALSE(get);
  ASSERT_TRUE(get.error().is_request());
  EXPECT_EQ(get.error().as_request().code, ErrorCode::Timeout);
  // No response ever arrives, so the trace id in the error can only come from the request's own
  // header.
  EXPECT_EQ(get.error().as_request().trace_id, "trace-1");
  auto post = run(http_post(client, "/slow", parse("{}"), options));
  ASSERT_FALSE(post);
  // The same time-out maps to a different code by method: `Timeout` for the GET, `TimeoutNonRetry`
  // for the POST.
  EXPECT_EQ(post.error().engine_code(), ErrorCode::TimeoutNonRetry);
  gate.open();
}

TEST_F(HttpClientTest, ClientCellsAndRebuilds) {
  // Keeping this pointer lets the test show that a rebuild changes a copy and leaves clients
  // already handed out as they were.
  auto first = std::make_shared<const HttpClient>(new_http_client());
  ClientCell cell(first);
  rebuild_http_client(cell, false, [](HttpClient c) { return set_header(std::move(c), "accept-language", "zh-CN"); });
  EXPECT_EQ(*cell.load()->headers.find("accept-language"), "zh-CN");
  EXPECT_EQ(*first->headers.find("accept-language"), "en");  // the snapshot is untouched
  EXPECT_EQ(cell.load()->service, first->service);          // the service is shared

  auto global_before = global_http_client();
  EXPECT_EQ(global_http_client(), global_before);
  auto snapshot = cell.load();
  // Asks for a global install as well, so a fault in the modification must leave both the cell and
  // the global client pointing at the same objects as before.
  EXPECT_EQ(fault_text([&] {
              rebuild_http_client(cell, true, [](HttpClient c) { return set_base_url(std::move(c), "ftp://x/"); });
            }),
            "HTTP/HTTPS schema only");
  EXPECT_EQ(cell.load(), snapshot);
  EXPECT_EQ(global_http_client(), global_before);

  rebuild_http_client(cell, true, [](HttpClient c) { return set_base_url(std::move(c), "https://api.example.test/v2"); });
  EXPECT_EQ(global_http_client(), cell.load());
  EXPECT_EQ(global_http_client()->base_url.text(), "https://api.example.test/v2/");
  install_global_http_client(global_before);
  EXPECT_EQ(global_http_client(), global_before);

  // A rebuild that completes while another one's modification runs is not lost.
  int runs = 0;
  // In run 1 the nested rebuild swaps the cell after `c` was copied, so the outer result is out of
  // date and is not stored. Run 2 starts from the client that has "x-inner" and adds "x-outer".
  // The counter keeps the nested rebuild to the first run; without it each run would change the
  // cell again and the loop would not end.
  rebuild_http_client(cell, false, [&](HttpClient c) {
    if (++runs == 1)
      rebuild_http_client(cell, false, [](HttpClient d) { return set_header(std::move(d), "x-inner", "1"); });
    return set_header(std::move(c), "x-outer", "1");
  });
  EXPECT_EQ(runs, 2);
  ASSERT_NE(cell.load()->headers.find("x-inner"), nullptr);
  ASSERT_NE(cell.load()->headers.find("x-outer"), nullptr);

  // Header and session id changes rebuild the cell (and the shared client when asked).
  rebuild_http_client(cell, false, [](HttpClient c) { return set_header(std::move(c), "accept-language", "zh-HK"); });
  EXPECT_EQ(*cell.load()->headers.find("accept-language"), "zh-HK");
  EXPECT_EQ(names_of(cell.load()->headers)[1], "accept-language");
  EXPECT_EQ(global_http_client(), global_before);
  rebuild_http_client(cell, true, [](HttpClient c) { return set_session_id(std::move(c), "lb_papertrading"); });
  EXPECT_EQ(cell.load()->session_id, "lb_papertrading");
  EXPECT_EQ(global_http_client(), cell.load());
  // Restores the process-wide client so that later tests do not see this test's URL, headers and
  // session id.
  install_global_http_client(global_before);
}

TEST_F(HttpClientTest, UpdateServiceClientCopiesASharedService) {
  auto transport = helper::tls::build_api_client({}).build();
  HttpClient alone = new_http_client();
  Service* before = alone.service.get();
  // The move matters: passing a copy would leave two owners of the service, and it would then be
  // cloned instead of changed in place.
  HttpClient updated = update_service_client(std::move(alone), transport);
  EXPECT_EQ(updated.service.get(), before);  // used in place
  EXPECT_EQ(updated.service->client(), transport);

  // Copying a client copies only the pointer to its service, so from here `updated` and `shared`
  // own the same one.
  HttpClient shared = updated;
  HttpClient other = update_service_client(shared, helper::tls::default_transport_client());
  EXPECT_NE(other.service.get(), shared.service.get());
  // The clone alone got the new transport; changing the shared service in place would have
  // redirected the other clients too.
  EXPECT_EQ(shared.service->client(), transport);
  EXPECT_EQ(other.service->client(), helper::tls::default_transport_client());
}

TEST_F(HttpClientTest, PlainGetSendsNoEngineHeaders) {
  server_.on("/file", HttpReply::text("content"));
  // Needed only for its transport, which trusts the test CA; `plain_get` takes the transport and
  // never sees the client or its headers.
  HttpClient client = client_for(server_);
  auto r = run(plain_get(client.service->client(), server_.url("/file")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "content");
  EXPECT_FALSE(server_.requests().at(0).header("x-engine-version"));
  auto bad = run(plain_get(client.service->client(), "not a url"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, helper::tls::FailureKind::InvalidRequest);
}

TEST(RequestOptionHelpers, AccountChannelAndHeadersReplaceEarlierValues) {
  RequestOptions options = with_headers(clone_request_options(), {{"x-target-aaid", "a1"}, {"account-channel", "old"}});
  EXPECT_FALSE(options.account_channel);  // headers alone leave the option unset
  options = with_account_channel(std::move(options), "lb");
  EXPECT_EQ(options.account_channel, std::optional<std::string>("lb"));
  // List order decides when a name is repeated: the empty value is written first and "a2" then
  // replaces it.
  options = with_headers(std::move(options), {{"x-target-aaid", ""}, {"x-target-aaid", "a2"}});
  // "account-channel" went from "old" to "lb", because `with_account_channel` sets the header
  // along with the option.
  const std::unordered_map<std::string, std::string> expected{{"x-target-aaid", "a2"}, {"account-channel", "lb"}};
  EXPECT_EQ(options.headers, expected);
  EXPECT_TRUE(default_request_options().headers.empty());  // the shared defaults stay untouched
  EXPECT_FALSE(default_request_options().account_channel);
}

}  // namespace
}  // namespace engine::api::http
