// Crash reports end to end: a client posting to a collector on 127.0.0.1, and the fault
// integration reporting faults through the gate while handing them on down the hook chain.
#include "engine/integrations/crash_reports.h"

#include <curl/curl.h>

#include <atomic>
#include <set>
#include <thread>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/app/app_info.h"
#include "engine/integrations/crash_test_support.h"
#include "engine/integrations/system_context.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "testing/http_server.h"

namespace engine::integrations {
namespace {

namespace json = boost::json;
using namespace std::chrono;
using engine::runtime::ClockControl;
using mc::testing::HttpReply;
using mc::testing::HttpRequest;
using mc::testing::HttpServer;

// Has exactly the 32 lower-case hexadecimal digits that `parse_crash_endpoint` demands; a key of
// another length or with an upper-case letter would fail every test here at the parsing step.
constexpr std::string_view key = "0123456789abcdef0123456789abcdef";

// Posts envelopes over plain HTTP with libcurl, standing in for the engine's HTTP stack.
class LoopbackTransport : public CrashTransport {
 public:
  // Each envelope gets a handle of its own, and `curl_easy_perform` blocks until the transfer
  // ends, so the request is over when `send` returns. The result code is ignored on purpose: a
  // refused connection or a timeout just loses the report, as the `CrashTransport` contract
  // allows.
  void send(const CrashEnvelope& envelope) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    curl_slist* headers = nullptr;
    // libcurl copies the string it appends, so the temporary may die at once. The call returns the
    // list's head, which has to be kept for the next append and for the final free.
    for (const auto& [name, value] : envelope.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, envelope.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only this pointer, not a copy. The envelope belongs to the caller and outlives
    // the blocking transfer below, which is what makes the bare pointer valid.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.body.data());
    // With the size given, the body is not measured as a C string. The cast matters because this
    // variadic call reads a `long`.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for its timeouts, which does not go well with running on
    // the client's transport thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Returning the full byte count tells libcurl the reply was consumed; without a callback it
    // would print the reply to standard output. The unary plus turns the lambda into the plain
    // function pointer that a variadic call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_perform(curl);
    // The header list may be freed only after the transfer, because the handle refers to it
    // without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

class LoopbackFactory : public CrashTransportFactory {
 public:
  // May run on a runtime thread when `crash_report_task` starts it. `last_host` is a plain string,
  // so a test reads it only after it has seen the client bound, which happens after this call has
  // returned.
  std::unique_ptr<CrashTransport> make_transport(const CrashEndpoint& endpoint) override {
    last_host = endpoint.host;
    made.fetch_add(1);
    return std::make_unique<LoopbackTransport>();
  }
  std::atomic<int> made{0};
  std::string last_host;
};

// Plain http gets through the parser because the host is a loopback literal. The default project
// 42 is what leads to the route "/api/42/reports" that the collectors register.
std::string endpoint_of(const HttpServer& server, int project = 42) {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, server.port(), project);
}

// The event of a received envelope (its third line).
json::object event_of(const HttpRequest& request) {
  std::string_view body = request.body;
  // Each pass cuts one line with its newline, so two passes remove the envelope header and the
  // item header and leave the view at the event.
  for (int i = 0; i < 2; ++i) body.remove_prefix(body.find('\n') + 1);
  return json::parse(body.substr(0, body.find('\n'))).as_object();
}

TEST(CrashClient, PostsCompletedEventsToTheCollector) {
  HttpServer collector;
  collector.on("POST", "/api/42/reports", HttpReply::json("{}"));
  auto endpoint = parse_crash_endpoint(endpoint_of(collector));
  ASSERT_TRUE(endpoint.has_value());

  CrashClientOptions options;
  options.endpoint = *endpoint;
  options.release = "engine@0.11.12";
  options.environment = "canary";
  options.server_name = "device-9";
  std::vector<std::string> seen;
  // The verdict is known by the time `capture` returns: an empty result means no event id for the
  // caller and nothing posted. Recording the message before deciding lets the test see that both
  // events reached the hook, in order.
  options.before_send = [&](CrashEvent e) -> std::optional<CrashEvent> {
    seen.push_back(e.message);
    if (e.message == "drop me") return std::nullopt;
    return e;
  };
  CrashClient client(options, std::make_unique<LoopbackTransport>());

  CrashScope scope;
  scope.set_tag("app", "qrn");
  scope.set_tag("uuid", "member-1");
  scope.remove_tag("uuid");
  // Five more than the scope's limit: steps 0 to 4 are pushed out, and steps 5 to 104 remain,
  // which makes 100.
  for (int i = 0; i < 105; ++i) scope.add_breadcrumb({system_clock::now(), "nav", fmt::format("step {}", i)});

  CrashEvent event;
  event.message = "something broke";
  event.exception = CrashException{"fault", "something broke", "fault_hook", false, capture_stack_frames()};
  const auto id = client.capture(event, scope);
  ASSERT_TRUE(id.has_value());
  CrashEvent dropped;
  dropped.message = "drop me";
  EXPECT_FALSE(client.capture(dropped, scope).has_value());
  // The dropped event was captured before this flush, so if it had been queued by mistake it would
  // be among the requests counted below.
  ASSERT_TRUE(client.flush(seconds(20)));
  ASSERT_TRUE(collector.wait_for_requests(1));

  EXPECT_EQ(seen, (std::vector<std::string>{"something broke", "drop me"}));
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("x-report-key"), std::string(key));
  EXPECT_EQ(requests[0].header("content-type"), "application/x-ndjson");

  const auto doc = event_of(requests[0]);
  EXPECT_EQ(doc.at("event_id").as_string(), *id);
  EXPECT_EQ(doc.at("release").as_string(), "engine@0.11.12");
  EXPECT_EQ(doc.at("environment").as_string(), "canary");
  EXPECT_EQ(doc.at("server_name").as_string(), "device-9");
  EXPECT_EQ(doc.at("tags").as_object(), (json::object{{"app", "qrn"}}));
  const auto& crumbs = doc.at("breadcrumbs").as_array();
  ASSERT_EQ(crumbs.size(), 100u);  // the newest 100
  EXPECT_EQ(crumbs.front().at("message").as_string(), "step 5");
  EXPECT_EQ(crumbs.back().at("message").as_string(), "step 104");
  EXPECT_FALSE(doc.at("exception").at("stacktrace").at("frames").as_array().empty());
  // Frames name their module as the module list does, so addresses can be placed in images.
  std::set<std::string> images;
  for (const auto& m : doc.at("modules").as_array()) images.insert(std::string(m.at("code_file").as_string()));
  EXPECT_FALSE(images.empty());
  // Counts the frames whose module also appears in the module list. One match is enough, as a
  // frame may lack a module; `contains` comes first because `at` throws on a missing key.
  std::size_t placed = 0;
  for (const auto& f : doc.at("exception").at("stacktrace").at("frames").as_array())
    placed += f.as_object().contains("module") && images.contains(std::string(f.at("module").as_string()));
  EXPECT_GT(placed, 0u);
  EXPECT_FALSE(doc.at("contexts").at("os").at("kernel_version").as_string().empty());
}

// The inner scope destroys the server, so the endpoint still parses but its port no longer has a
// listener. `capture` returns an id all the same, since it does not wait for delivery, and `flush`
// succeeds because a failed send also finishes the report.
TEST(CrashClient, DownCollectorLosesTheReportQuietly) {
  std::string endpoint_text;
  {
    HttpServer gone;
    endpoint_text = endpoint_of(gone);
  }
  auto endpoint = parse_crash_endpoint(endpoint_text);
  ASSERT_TRUE(endpoint.has_value());
  CrashClientOptions options;
  options.endpoint = *endpoint;
  CrashClient client(options, std::make_unique<LoopbackTransport>());
  CrashEvent event;
  event.message = "nobody listens";
  EXPECT_TRUE(client.capture(event, CrashScope{}).has_value());
  EXPECT_TRUE(client.flush(seconds(20)));
}

// Faults are reported through the gate and always handed on to the hook installed before.
TEST(CrashReports, FaultsGoThroughTheGateAndDownTheHookChain) {
  publish_test_app_info();
  std::atomic<int> handed_on{0};
  // Has to be installed before `init_crash_reports`, because the fault integration hands faults on
  // to the hook that was there before it.
  engine::runtime::FaultHookScope chain([&](const engine::runtime::FaultInfo&) { handed_on.fetch_add(1); });
  ClockControl clock;
  // Starts the day at 10:00, so the three faults fall at 10:00, 10:10 and 10:16. The third is only
  // 6 minutes after the dropped one, so its passing shows that a dropped report does not restart
  // the gate's wait.
  clock.set_wall_time(sys_days(year(2024) / 5 / 1) + hours(10));

  HttpServer collector;
  collector.on("POST", "/api/42/reports", HttpReply::json("{}"));
  LoopbackFactory factory;
  init_crash_reports(factory, endpoint_of(collector));
  ASSERT_EQ(factory.made.load(), 1);
  set_crash_report_user("member-7");

  auto fault_now = [](const char* text) { EXPECT_THROW(engine::fault(text), engine::Fault); };
  fault_now("first fault");
  clock.advance(minutes(10));
  fault_now("ten minutes later");  // dropped by the gate
  clock.advance(minutes(6));
  // Tags are taken from the scope when an event is captured, so the first report keeps "uuid" and
  // the third one goes without it.
  clear_crash_report_user();
  fault_now("sixteen minutes after the first");

  ASSERT_TRUE(bound_crash_client()->flush(seconds(20)));
  ASSERT_TRUE(collector.wait_for_requests(2));
  EXPECT_EQ(handed_on.load(), 3);  // every fault, reported or not, went down the chain
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);

  const auto first = event_of(requests[0]);
  EXPECT_EQ(first.at("level").as_string(), "fatal");
  EXPECT_EQ(first.at("exception").at("value").as_string(), "first fault");
  EXPECT_EQ(first.at("exception").at("type").as_string(), "fault");
  EXPECT_NE(first.at("message").as_string().find("crash_reports_test.cpp:"), json::string::npos);
  EXPECT_EQ(first.at("release").as_string(), "engine@0.11.12");
  EXPECT_EQ(first.at("environment").as_string(), "sit");
  EXPECT_EQ(first.at("server_name").as_string(), "device-1");
  EXPECT_EQ(first.at("tags").as_object(), (json::object{{"app", "pro"}, {"uuid", "member-7"}}));

  const auto third = event_of(requests[1]);
  EXPECT_EQ(third.at("exception").at("value").as_string(), "sixteen minutes after the first");
  EXPECT_EQ(third.at("tags").as_object(), (json::object{{"app", "pro"}}));
  // The count belongs to the process, not to this test: it is 2 only while no earlier test in the
  // same program has let a report through this gate.
  EXPECT_EQ(process_crash_report_gate().passed(), 2);

  // A malformed endpoint is a fault and leaves the bound client as it was.
  const auto before = bound_crash_client();
  // "nokey" is not 32 digits long, so parsing fails before a transport is made or a client bound.
  // This fault goes down the hook chain as well, which is why `handed_on` is compared earlier.
  EXPECT_THROW(init_crash_reports(factory, "https://nokey@reports.example.com/1"), engine::Fault);
  EXPECT_EQ(bound_crash_client(), before);
  // The binding outlives the test, so without this later faults in the process would still be
  // posted to a collector that is gone.
  bind_crash_client(nullptr);
}

TEST(CrashReports, StartTaskReadsTheEndpointSetting) {
  publish_test_app_info();
  engine::runtime::FaultHookScope quiet;
  auto factory = std::make_shared<LoopbackFactory>();
  crash_report_task(factory);
  // The task runs on the engine runtime; wait (bounded) until it has bound its client.
  const auto deadline = steady_clock::now() + seconds(20);
  auto bound = [] {
    auto client = bound_crash_client();
    // Comparing the host, and not just testing for null, keeps a client bound by something else
    // from ending the wait too early.
    return client && client->options().endpoint.host == "crash-reports.invalid";
  };
  while (!bound() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(bound());
  ASSERT_EQ(factory->made.load(), 1);
  // The repository's setting names a reserved host that never resolves.
  EXPECT_EQ(factory->last_host, "crash-reports.invalid");
  bind_crash_client(nullptr);
}

}  // namespace
}  // namespace engine::integrations
