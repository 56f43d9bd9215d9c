// Request signing against a bare HMAC-SHA-256 of the same body bytes (1 KB and 10 KB JSON bodies):
// signatures per second and the ratio, the best of alternating rounds, and where the time goes.
// Then the whole signing stack (de-duplication, decryption, signing) and the signing layer alone
// over the transport against the bare transport service on one keep-alive loopback server: the
// median time of a call of each, taken in turns of changing order, and the overhead per call. The last lines are rows
// of the table `make bench` prints, after a stage table of the calls of each service (the engine's
// stage probes of the benchmark build, engine/helper/tls/stage_probe.h), taken in a run of this
// program of its own. An argument "signing" or "stack" runs that part alone, longer (for a
// profiler); "stages" prints the stage table alone; "calls" with a service's name ("bare", "stack",
// "api" or "headers") and a count makes that many calls of that service alone, one at a time, after
// a few to warm up: a run for counters (instructions, system calls, allocations), whose difference
// between two counts is the cost of those calls.
//
// The probes are read from memory in this process: this file defines MC_STAGE_PROBES itself so that
// it sees the same table the probed modules write to, and switches them on before the first stamp.
#define MC_STAGE_PROBES 1

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/api/http/client.h"
#include "engine/api/request/signing.h"
#include "engine/api/service/api_service.h"
#include "engine/api/service/stack.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/helper/tls/transport.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "testing/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = engine::util::json;
namespace request = engine::api::request;
namespace service = engine::api::service;
namespace http = engine::api::http;

volatile std::size_t sink = 0;

json::Value body_of_size(std::size_t bytes) {
  json::Object items;
  for (std::size_t i = 0; json::to_text(json::Value(items)).size() < bytes; ++i)
    items.push_back({"field_" + std::to_string(i), json::Value("value-" + std::to_string(i * 7919))});
  return json::Value(std::move(items));
}

template <class F>
double per_second(F&& f, double min_seconds = 0.5) {
  std::size_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) f();
    n += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return static_cast<double>(n) / elapsed;
}

struct Rates {
  double ours = 0;
  double bare = 0;
};

// The best rate of each of two loops over alternating rounds: a busy machine slows single rounds,
// and alternating lets a change in its load reach both loops alike.
template <class Ours, class Base>
Rates best_of(int rounds, double seconds, Ours&& ours, Base&& base) {
  Rates best;
  for (int i = 0; i < rounds; ++i) {
    best.bare = std::max(best.bare, per_second(base, seconds));
    best.ours = std::max(best.ours, per_second(ours, seconds));
  }
  return best;
}

Rates signing(std::size_t size) {
  const json::Value body = body_of_size(size);
  const std::string bytes = json::to_text(body);
  auto bare_hmac = [&] { sink = sink + request::hmac_sha256("test-secret", bytes).size(); };
  // The signing layer makes its key ready once (the service's secret does not change); the bare
  // HMAC keys the library's one-shot call each time, as a caller without that preparation would.
  const request::SigningKey key("test-secret");
  auto signature = [&] {
    const std::string ts = "1700000000123.456";
    auto written = request::write_signed_body(body, ts);
    sink = sink + request::sign_request(key, "post", "/v1/order", ts, "session-token", written.canonical).size() +
           written.bytes.size();
  };
  const Rates rates = best_of(5, 0.1, signature, bare_hmac);
  const double bare = rates.bare, full = rates.ours;
  std::printf("%-34s %10.0f /s\n", ("bare HMAC, " + std::to_string(bytes.size()) + " B").c_str(), bare);
  std::printf("%-34s %10.0f /s   ratio %.2fx the bare HMAC's time\n", ("request signature, " + std::to_string(bytes.size()) + " B").c_str(),
              full, bare / full);
  // Where the time goes: the walk alone (body bytes and canonical text) and signing its parts alone.
  const std::string ts = "1700000000123.456";
  const auto canonical = request::write_signed_body(body, ts).canonical;
  const Rates parts = best_of(
      3, 0.1, [&] { sink = sink + request::write_signed_body(body, ts).bytes.size(); },
      [&] { sink = sink + request::sign_request(key, "post", "/v1/order", ts, "session-token", canonical).size(); });
  std::printf("%-34s %10.2f us\n%-34s %10.2f us\n%-34s %10.2f us\n", "  of which the body walk", 1e6 / parts.ours,
              "  of which signing the parts", 1e6 / parts.bare, "  bare HMAC", 1e6 / bare);
  return rates;
}

// One call's own stamps: the task's clock just before `call` and just after its result came back,
// and the range of the probe table's records the call made.
struct CallStamps {
  std::int64_t called_ns = 0;
  std::int64_t returned_ns = 0;
  std::size_t first = 0;
  std::size_t end = 0;
};

namespace probe = engine::helper::tls::probe;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// `with_signed_headers`: the request carries the three headers the signing layer adds, with texts
// of the same lengths, so that the bare service's call shows what they cost in the exchange.
http::Result<service::ApiResponse> send(service::Service& s, const http::HttpClient& client, CallStamps* stamps = nullptr,
                                        bool with_signed_headers = false) {
  std::promise<http::Result<service::ApiResponse>> promise;
  auto future = promise.get_future();
  engine::runtime::spawn([](service::Service& s, const http::HttpClient& c, std::promise<http::Result<service::ApiResponse>>& out,
                            CallStamps* stamps, bool with_signed_headers) -> engine::runtime::Task<void> {
    std::unordered_map<std::string, std::string> meta;
    auto request = http::new_request(c, http::Method::Get, "/v1/quote");
    if (with_signed_headers) {
      request->headers.insert("x-api-key", "key");
      request->headers.insert("x-api-signature", std::string(44, 'S'));
      request->headers.insert("x-timestamp", "1700000000123.456");
    }
    service::RequestContext context{c.base_url, "", nullptr, c, meta, nullptr};
    if (stamps != nullptr) {
      stamps->first = probe::Table::table().next.load();
      stamps->called_ns = now_ns();
    }
    auto result = co_await s.call_owned(context, *request);
    if (stamps != nullptr) {
      stamps->returned_ns = now_ns();
      stamps->end = probe::Table::table().next.load();
    }
    out.set_value(std::move(result));
  }(s, client, promise, stamps, with_signed_headers))
      .detach();
  return future.get();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Overhead {
  double bare_us = 0;     // median time of a call of the bare transport service
  double stack_us = 0;    // the same through the whole signing stack
  double api_us = 0;      // the same through the signing layer alone
  double headers_us = 0;  // the bare service's call with the signing layer's three headers
};

// The services `pipeline` and `stages` call in turns against one local server: the bare service,
// the whole stack, the signing layer alone, and the bare service again with the signing layer's
// three headers.
struct Services {
  static engine::helper::tls::TransportClientPtr make_transport(mc::testing::HttpServer& server) {
    server.on("/v1/quote", mc::testing::HttpReply::json(R"({"code":0,"data":{"p":1}})"));
    engine::api::session::replace_session_store(engine::api::session::session_default_init());
    return engine::helper::tls::build_api_client({}).build();
  }
  static service::ApiServiceOptions options() {
    service::ApiServiceOptions o;
    o.app_key = "key";
    o.app_secret = "secret";
    return o;
  }

  static mc::testing::HttpServer::Options server_options() {
    mc::testing::HttpServer::Options o;
    o.keep_requests = false;  // thousands of calls: nothing here reads them back
    return o;
  }

  mc::testing::HttpServer server{server_options()};
  engine::helper::tls::TransportClientPtr transport = make_transport(server);
  service::TransportService bare{transport};
  std::unique_ptr<service::Service> stack =
      service::build_api_stack(std::make_unique<service::TransportService>(transport), {"key", "secret"});
  service::ApiService api{std::make_unique<service::TransportService>(transport), options()};
  http::HttpClient client{{}, *http::Url::parse(server.url("/")), nullptr, {}};
  service::Service* services[4] = {&bare, stack.get(), &api, &bare};
  bool headers[4] = {false, false, false, true};
};

// `rounds` rounds of one call of each of the four services, `call(k)` calling the `k`th. Each round
// takes them in the next of the 24 orders, so that every service runs in every slot and right after
// every other one equally often: a call leaves the caches and the server in a state that favours or
// slows the call after it, and a fixed order would charge that to one service only.
template <class Call>
void in_turns(int rounds, Call&& call) {
  int order[4] = {0, 1, 2, 3};
  for (int i = 0; i < rounds; ++i) {
    for (int k : order) call(k);
    std::next_permutation(std::begin(order), std::end(order));
  }
}

// Calls of the services taken in turn, one at a time, each timed: the medians of a few thousand
// calls each. Taking turns call by call lets the machine's load reach every service alike, and the
// median leaves out the calls a busy machine stalled.
Overhead pipeline() {
  Services four;
  auto& client = four.client;
  auto& services = four.services;
  const auto& headers = four.headers;
  std::vector<double> times[4];
  in_turns(100, [&](int k) { (void)send(*services[k], client, nullptr, headers[k]); });
  in_turns(3000, [&](int k) {
    const auto start = Clock::now();
    sink = sink + send(*services[k], client, nullptr, headers[k]).has_value();
    times[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  });
  const Overhead o{median(times[0]), median(times[1]), median(times[2]), median(times[3])};
  std::printf("%-34s %10.1f us a call (median)\n", "bare transport service", o.bare_us);
  std::printf("%-34s %10.1f us a call   ratio %.2fx the bare call's time (+%.1f us a call)\n", "signing stack", o.stack_us,
              o.stack_us / o.bare_us, o.stack_us - o.bare_us);
  std::printf("%-34s %10.1f us a call   (+%.1f us a call)\n", "  of which the signing layer alone", o.api_us, o.api_us - o.bare_us);
  std::printf("%-34s %10.1f us a call   (+%.1f us a call: the three headers in the exchange)\n", "  bare, with the layer's headers",
              o.headers_us, o.headers_us - o.bare_us);
  return o;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1)))];
}

// The steps of one service's calls: each call's stamps in the order taken (the first stamp of a
// stage counts), between the task's own "call" and "returned"; every step's median and p99, and
// three spans that line up across the services: the way down to the bottom layer, the exchange
// below it, and the way back up.
void print_stages(const char* title, const std::vector<CallStamps>& calls) {
  const probe::Table& table = probe::Table::table();
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> steps;
  std::vector<double> down, exchange, up, whole;
  for (const CallStamps& c : calls) {
    std::vector<std::pair<std::string_view, std::int64_t>> seq{{"call", c.called_ns}};
    for (std::size_t i = c.first; i < std::min(c.end, probe::Table::capacity); ++i) {
      const auto name = probe::stage_names[static_cast<std::size_t>(table.records[i].stage)];
      if (std::none_of(seq.begin(), seq.end(), [&](const auto& e) { return e.first == name; })) seq.emplace_back(name, table.records[i].ns);
    }
    seq.emplace_back("returned", c.returned_ns);
    std::int64_t bottom = 0, decoded = 0;
    for (std::size_t i = 1; i < seq.size(); ++i) {
      std::string step = std::string(seq[i - 1].first) + " -> " + std::string(seq[i].first);
      if (!steps.contains(step)) order.push_back(step);
      steps[step].push_back(static_cast<double>(seq[i].second - seq[i - 1].second) / 1e3);
      if (seq[i].first == "transport_service") bottom = seq[i].second;
      if (seq[i].first == "answer_decoded") decoded = seq[i].second;
    }
    if (bottom == 0 || decoded == 0) continue;
    down.push_back(static_cast<double>(bottom - c.called_ns) / 1e3);
    exchange.push_back(static_cast<double>(decoded - bottom) / 1e3);
    up.push_back(static_cast<double>(c.returned_ns - decoded) / 1e3);
    whole.push_back(static_cast<double>(c.returned_ns - c.called_ns) / 1e3);
  }
  std::printf("stages of a call: %s (%zu calls; median / p99 us)\n", title, calls.size());
  for (const std::string& step : order)
    std::printf("  %-44s %8.2f %8.2f\n", step.c_str(), percentile(steps[step], 0.5), percentile(steps[step], 0.99));
  std::printf("  %-44s %8.2f %8.2f\n  %-44s %8.2f %8.2f\n  %-44s %8.2f %8.2f\n  %-44s %8.2f %8.2f\n", "= down to the bottom layer",
              percentile(down, 0.5), percentile(down, 0.99), "= exchange (bottom layer to answer decoded)", percentile(exchange, 0.5),
              percentile(exchange, 0.99), "= back up to the caller", percentile(up, 0.5), percentile(up, 0.99), "= whole call",
              percentile(whole, 0.5), percentile(whole, 0.99));
}

// The three services of `pipeline`, called in turn with their stamps kept. The probes record only
// when switched on before the first stamp of the process (see main).
void stages() {
  if (!probe::Table::table().records) {
    std::printf("stage table: skipped, the probes are off\n");
    return;
  }
  Services four;
  auto& client = four.client;
  auto& services = four.services;
  const auto& headers = four.headers;
  std::vector<CallStamps> calls[4];
  in_turns(100, [&](int k) { (void)send(*services[k], client, nullptr, headers[k]); });
  in_turns(2000, [&](int k) {
    CallStamps c;
    sink = sink + send(*services[k], client, &c, headers[k]).has_value();
    calls[k].push_back(c);
  });
  print_stages("bare transport service", calls[0]);
  print_stages("bare transport service, with the signing layer's three headers", calls[3]);
  print_stages("signing stack", calls[1]);
  print_stages("signing layer alone", calls[2]);
}

// `count` calls of the one service named `name` (see the top), after 100 calls to warm up; false when
// no service has that name.
bool calls_of(std::string_view name, int count) {
  constexpr std::string_view names[4] = {"bare", "stack", "api", "headers"};
  const auto found = std::find(std::begin(names), std::end(names), name);
  if (found == std::end(names)) return false;
  const auto k = static_cast<std::size_t>(found - std::begin(names));
  Services four;
  for (int i = 0; i < 100 + count; ++i) sink = sink + send(*four.services[k], four.client, nullptr, four.headers[k]).has_value();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // "signing" or "stack" runs that part alone (for a profiler); no argument runs both and the summary.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "stages") {
    // The probes record from their first stamp on only when a file is named by then (written at
    // exit); the table is read here, the file is not needed.
    if (std::getenv("MC_STAGE_PROBE_FILE") == nullptr) setenv("MC_STAGE_PROBE_FILE", "/dev/null", 0);
    stages();
    return 0;
  }
  if (only == "calls") {
    if (argc > 3 && calls_of(argv[2], std::atoi(argv[3]))) return 0;
    std::fprintf(stderr, "usage: %s calls bare|stack|api|headers COUNT\n", argv[0]);
    return 2;
  }
  if (only == "signing") {
    for (int i = 0; i < 20; ++i) signing(10 * 1024);
    return 0;
  }
  if (only == "stack") {
    for (int i = 0; i < 5; ++i) pipeline();
    return 0;
  }
  signing(1024);
  const Rates large = signing(10 * 1024);
  const Overhead stack = pipeline();
  // The stage table comes from a run of its own, so that the probes cost the timed calls nothing.
  std::fflush(stdout);
  if (std::system(("'" + std::string(argv[0]) + "' stages").c_str()) != 0) std::printf("stage table: the stage run failed\n");
  std::printf("| bench/service_signing_bench, signing stack over the transport | %+.1f µs a call | bare transport service "
              "%.0f calls/s | %.2f× |\n",
              stack.stack_us - stack.bare_us, 1e6 / stack.bare_us, stack.stack_us / stack.bare_us);
  std::printf("| bench/service_signing_bench, request signature, 10 KB body | %.0f /s | bare HMAC %.0f /s | %.2f× |\n", large.ours, large.bare,
              large.bare / large.ours);
  return 0;
}
