// The engine's crash-report transport against a collector on 127.0.0.1 over real TLS, trusted
// through a CA made at test time (SSL_CERT_FILE stands in for the system's trust store).
#include "engine/integrations/http_crash_transport.h"

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/app/app_info.h"
#include "engine/integrations/crash_test_support.h"
#include "engine/helper/tls/transport.h"
#include "engine/integrations/crash_reports.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::integrations {
namespace {

namespace tls = engine::helper::tls;
using namespace std::chrono;
using mc::testing::Gate;
using mc::testing::HttpReply;
using mc::testing::HttpServer;

// Besides satisfying the parser, this is the text that the failure test searches for in every
// captured log line.
constexpr std::string_view key = "0123456789abcdef0123456789abcdef";

// What the installed transport hooks were asked.
struct HookLog {
  // Guards the fields below, since the hooks can be called on other threads than the one on which
  // the test reads them.
  std::mutex mutex;
  std::vector<std::string> resolved;
  std::vector<std::string> proxied;
  int verify_hooks_made = 0;
};

// Takes its arguments by value, so the coroutine's frame owns them however late it runs. Whatever
// the host, the answer is the loopback address, and the lock is released before the coroutine
// returns.
tls::Task<tls::ResolveResult> resolve_to_loopback(std::shared_ptr<HookLog> log, std::string host) {
  {
    std::lock_guard lock(log->mutex);
    log->resolved.push_back(host);
  }
  tls::ResolveResult addresses = std::vector<tls::IpAddressText>{"127.0.0.1"};
  co_return addresses;
}

class HttpCrashTransportTest : public ::testing::Test {
 protected:
  // Puts the trust store's variable and the hooks in place before a test body runs, because a
  // transport client is built with the hooks installed at that moment. The lambdas hold the log by
  // shared pointer, so it stays alive even if a client outlives the fixture.
  HttpCrashTransportTest()
      : trust_("SSL_CERT_FILE", mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()),
        hooks_(std::make_shared<HookLog>()) {
    tls::TransportHooks hooks;
    hooks.make_resolver = [log = hooks_]() -> tls::Resolver {
      return [log](std::string host) { return resolve_to_loopback(log, std::move(host)); };
    };
    hooks.make_proxy_hook = [log = hooks_](const tls::ClientTlsOptions&) -> tls::ProxyHook {
      return [log](std::string_view url) -> std::optional<tls::ProxyRoute> {
        std::lock_guard lock(log->mutex);
        log->proxied.emplace_back(url);
        // No route means a direct connection; the hook is there only to record which URL it was
        // asked about.
        return std::nullopt;
      };
    };
    hooks.make_verify_hook = [log = hooks_](const tls::ClientTlsOptions&) -> tls::PeerCheck {
      std::lock_guard lock(log->mutex);
      // Counts the making of a hook, not its calls, so that the test can show it is not even asked
      // for when no pins are set.
      ++log->verify_hooks_made;
      return {};
    };
    tls::install_transport_hooks(std::move(hooks));
  }
  // The hooks are process-wide, so they are replaced with empty ones to keep later tests from
  // recording into this fixture's log.
  ~HttpCrashTransportTest() override { tls::install_transport_hooks({}); }

  // Uses a name by default and not an address, so the installed resolver has something to look up.
  static std::string endpoint_text(const HttpServer& server, std::string_view host = "localhost") {
    return fmt::format("https://{}@{}:{}/42", key, host, server.port());
  }

  static CrashEndpoint endpoint_of(const HttpServer& server) {
    auto endpoint = parse_crash_endpoint(endpoint_text(server));
    // An `ASSERT_` macro returns without a value, so it cannot be used in a function that returns
    // an endpoint.
    EXPECT_TRUE(endpoint.has_value());
    return *endpoint;
  }

  static CrashEnvelope envelope_for(const CrashEndpoint& endpoint, std::string message) {
    CrashEvent event;
    event.event_id = new_event_id();
    event.message = std::move(message);
    return make_crash_envelope(endpoint, event, system_clock::now());
  }

  // Runs `send` on a thread of its own, as the crash client does.
  static std::future<void> send_async(CrashTransport& transport, const CrashEnvelope& envelope) {
    // Both arguments are captured by reference and must outlive the future. A future from
    // `std::async` waits in its destructor, so declaring it after the transport and the envelope
    // keeps them alive even when an assertion leaves the test early.
    return std::async(std::launch::async, [&transport, &envelope] { transport.send(envelope); });
  }

  // The order of these members matters: they are initialized as declared, and `trust_` writes the
  // CA certificate into `dir_`. Destruction runs the other way, so the variable is restored before
  // the directory goes.
  mc::testing::TempDir dir_;
  mc::testing::ScopedEnv trust_;
  std::shared_ptr<HookLog> hooks_;
};

TEST_F(HttpCrashTransportTest, PostsTheEnvelopeThroughTheInstalledHooks) {
  HttpServer collector(HttpServer::https());
  collector.on("POST", "/api/42/reports", HttpReply::json("{}"));
  const auto endpoint = endpoint_of(collector);
  const auto envelope = envelope_for(endpoint, "over tls");

  HttpCrashTransportFactory factory;
  auto transport = factory.make_transport(endpoint);
  // Called on the test's own thread: `send` returns only once the outcome is known, so the request
  // can be counted right after it without a wait.
  transport->send(envelope);

  ASSERT_EQ(collector.request_count(), 1u);
  const auto request = collector.requests()[0];
  EXPECT_TRUE(request.tls);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/reports");
  for (const auto& [name, value] : envelope.headers) EXPECT_EQ(request.header(name), value) << name;
  EXPECT_EQ(request.body, envelope.body);

  std::lock_guard lock(hooks_->mutex);
  EXPECT_EQ(hooks_->resolved, std::vector<std::string>{"localhost"});
  // The proxy hook sees the full report URL, while the resolver above sees only the host name.
  EXPECT_EQ(hooks_->proxied, std::vector<std::string>{envelope.url});
  EXPECT_EQ(hooks_->verify_hooks_made, 0);  // no pins: the trust store alone checks the collector
}

// Whatever goes wrong, `send` comes back and the report is gone; the debug line never carries the
// endpoint's key.
TEST_F(HttpCrashTransportTest, FailingCollectorsDropTheReport) {
  struct Case {
    const char* name;
    std::optional<HttpReply> reply;  // none: nobody listens on the port
    const char* logged;              // part of the debug line
  };
  const std::vector<Case> cases = {
      {"server error", HttpReply::text("busy", 500), "not accepted: status 500"},
      {"rate limited", HttpReply::text("later", 429), "not accepted: status 429"},
      {"closed without answer", HttpReply{.drop_without_reply = true}, "not sent: "},
      {"connection refused", std::nullopt, "not sent: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::log::LogCapture logs;
    // Held in an optional so that the refused case can shut the server down and still use its
    // port.
    std::optional<HttpServer> collector(HttpServer::https());
    if (c.reply) collector->on("POST", "/api/42/reports", *c.reply);
    const auto endpoint = endpoint_of(*collector);
    // Only after `endpoint_of` has read the port; from here on the connection has nobody to answer
    // it.
    if (!c.reply) collector.reset();
    const auto envelope = envelope_for(endpoint, c.name);

    HttpCrashTransportFactory factory;
    auto transport = factory.make_transport(endpoint);
    auto sent = send_async(*transport, envelope);
    // Shorter than the 30 seconds a report may take, so a pass means the failure itself ended the
    // send and not the time limit.
    ASSERT_EQ(sent.wait_for(seconds(20)), std::future_status::ready);
    sent.get();

    bool found = false;
    for (const auto& e : logs.events()) {
      // Every captured line is checked for the key, whatever its target, while the expected text
      // counts only under the transport's own target.
      EXPECT_EQ(e.message.find(key), std::string::npos) << e.message;
      if (e.target == "engine::integrations" && e.message.find(c.logged) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);
  }
}

// A collector that never answers holds the transport thread only until the time limit of the
// engine clock.
TEST_F(HttpCrashTransportTest, SilentCollectorIsGivenUpAtTheTimeLimit) {
  engine::runtime::ClockControl clock;
  Gate never;
  HttpServer collector(HttpServer::https());
  collector.on("POST", "/api/42/reports", HttpReply{.hold_head = never});
  const auto endpoint = endpoint_of(collector);
  const auto envelope = envelope_for(endpoint, "nobody answers");

  HttpCrashTransportFactory factory;
  auto transport = factory.make_transport(endpoint);
  auto sent = send_async(*transport, envelope);
  // The request has to have arrived before the clock moves. Had the clock been advanced before the
  // task started its timeout, the 31 seconds would not all count against the limit.
  ASSERT_TRUE(collector.wait_for_requests(1));
  clock.advance(seconds(29));
  // At 29 of 30 seconds the send must still be waiting; the 2 seconds added next make 31 and pass
  // the limit.
  EXPECT_EQ(sent.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.advance(seconds(2));
  // This is real time and stays below both the client's own 30-second limit and the 60 seconds for
  // which `send` waits at most, so only the engine clock can have ended the wait.
  ASSERT_EQ(sent.wait_for(seconds(20)), std::future_status::ready);
  // Releases the reply still held at the gate before the collector is destroyed.
  never.open();
}

TEST_F(HttpCrashTransportTest, CapturedEventReachesAnHttpsCollector) {
  publish_test_app_info();
  engine::runtime::FaultHookScope quiet;
  // The gate is process-wide and other tests of this program may have let reports through: an
  // hour later than any of them, the next report goes.
  engine::runtime::ClockControl clock(engine::runtime::ClockControl::Mode::running);
  clock.set_wall_time(engine::runtime::wall_now() + hours(1));

  HttpServer collector(HttpServer::https());
  collector.on("POST", "/api/42/reports", HttpReply::json("{}"));
  HttpCrashTransportFactory factory;
  init_crash_reports(factory, endpoint_text(collector));

  CrashEvent event;
  event.message = "end to end";
  const auto id = capture_crash_event(event);
  // Without an id the event was dropped, by the gate for instance, and the waits below would have
  // nothing to wait for.
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(bound_crash_client()->flush(seconds(20)));
  ASSERT_TRUE(collector.wait_for_requests(1));
  const auto request = collector.requests()[0];
  EXPECT_EQ(request.header("x-report-key"), std::string(key));
  EXPECT_NE(request.body.find(fmt::format("\"event_id\":\"{}\"", *id)), std::string::npos);
  EXPECT_NE(request.body.find("\"message\":\"end to end\""), std::string::npos);
  // Set by `init_crash_reports` from the published kind, `Pro`; the event itself carries no tags.
  EXPECT_NE(request.body.find("\"app\":\"pro\""), std::string::npos);
  // Unbinds while the hooks and the certificate directory still exist, since the fixture removes
  // them after the test.
  bind_crash_client(nullptr);
}

// A start that faults (as a malformed endpoint does) ends its own task only: the fault goes down
// the hook chain once and no client is bound.
TEST(CrashReportTask, FaultInTheStartEndsTheTaskOnly) {
  publish_test_app_info();
  // Starts from no client, so the null check at the end shows that this start bound none, whatever
  // ran before.
  bind_crash_client(nullptr);
  std::mutex mutex;
  std::vector<std::string> reported;
  engine::runtime::FaultHookScope chain([&](const engine::runtime::FaultInfo& info) {
    // The hook runs on the thread that faults, here one of the runtime's, while the test thread
    // polls the same vector.
    std::lock_guard lock(mutex);
    reported.emplace_back(info.text);
  });
  struct FailingFactory : CrashTransportFactory {
    std::unique_ptr<CrashTransport> make_transport(const CrashEndpoint&) override {
      // `engine::fault` throws, so no return value is needed. The transport is made only after the
      // endpoint setting has been parsed, so seeing this text also shows that the start got that
      // far.
      engine::fault("no transport for crash reports");
    }
  };
  crash_report_task(std::make_shared<FailingFactory>());

  auto count = [&] {
    // Locks for one reading only, so the hook can get in between two polls.
    std::lock_guard lock(mutex);
    return reported.size();
  };
  const auto give_up = steady_clock::now() + seconds(20);
  while (count() == 0 && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
  std::lock_guard lock(mutex);
  // Compares the whole list, so a fault reported twice would fail as well as one that never came
  // before the deadline.
  EXPECT_EQ(reported, std::vector<std::string>{"no transport for crash reports"});
  EXPECT_EQ(bound_crash_client(), nullptr);
}

}  // namespace
}  // namespace engine::integrations
