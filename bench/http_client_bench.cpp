// The engine's transport client (curl multi handle driven by the runtime's io_context) against a
// plain blocking curl-easy loop, both on one keep-alive loopback server in the same run: requests
// per second, p50 and p99 latency, and the ratios. A second run of the engine client keeps 8
// requests in flight to show what the shared multi handle does under concurrency.
//
// Each run also counts the process's voluntary context switches per request (getrusage, every
// thread: the client's and the in-process server's). A thread that sleeps and is woken again is one
// switch, so the count shows how often a request goes from thread to thread; the server's own share
// is the same for both clients. The last lines are rows of the table `make bench` prints.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/resource.h>

#include "engine/helper/tls/transport.h"
#include "engine/runtime/spawn.h"
#include "testing/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using engine::helper::tls::Request;
using engine::helper::tls::TransportClientPtr;
using engine::runtime::Task;

constexpr int kRequests = 3000;
constexpr int kWarmup = 200;

struct Stats {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double switches = 0;  // context switches per request
};

// Voluntary context switches of the whole process so far: a thread went to sleep (to be woken
// again). Involuntary ones only measure the machine's load.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

Stats summarise(std::vector<double> latencies_us, double seconds) {
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))]; };
  return Stats{static_cast<double>(latencies_us.size()) / seconds, at(0.50), at(0.99)};
}

void print(const char* name, const Stats& s) {
  std::printf("%-28s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   %4.1f switches/request\n", name, s.rps, s.p50_us, s.p99_us,
              s.switches);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Stats curl_easy_loop(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (int i = 0; i < kWarmup; ++i) curl_easy_perform(easy);
  std::vector<double> latencies;
  latencies.reserve(kRequests);
  const long switches = context_switches();
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto t0 = Clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) std::fprintf(stderr, "curl easy request failed\n");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Stats out = summarise(std::move(latencies), seconds);
  out.switches = static_cast<double>(context_switches() - switches) / kRequests;
  curl_easy_cleanup(easy);
  return out;
}

Task<void> sequential(TransportClientPtr client, std::string url, int count, std::vector<double>* latencies) {
  for (int i = 0; i < count; ++i) {
    Request r;
    r.url = url;
    auto t0 = Clock::now();
    auto answer = co_await client->execute(std::move(r));
    if (!answer) std::fprintf(stderr, "engine request failed: %s\n", answer.error().text.c_str());
    if (latencies) latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

Stats engine_client(const TransportClientPtr& client, const std::string& url, int lanes) {
  auto run = [&](int per_lane, std::vector<std::vector<double>>* out) {
    std::vector<std::future<void>> done;
    for (int lane = 0; lane < lanes; ++lane) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      std::vector<double>* sink = out ? &(*out)[static_cast<std::size_t>(lane)] : nullptr;
      engine::runtime::spawn([](TransportClientPtr c, std::string u, int n, std::vector<double>* l,
                                std::shared_ptr<std::promise<void>> p) -> Task<void> {
        co_await sequential(std::move(c), std::move(u), n, l);
        p->set_value();
      }(client, url, per_lane, sink, p))
          .detach();
    }
    for (auto& f : done) f.wait();
  };
  run(kWarmup / lanes, nullptr);
  std::vector<std::vector<double>> per_lane(static_cast<std::size_t>(lanes));
  const long switches = context_switches();
  auto start = Clock::now();
  run(kRequests / lanes, &per_lane);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : per_lane) all.insert(all.end(), l.begin(), l.end());
  const double count = static_cast<double>(all.size());
  Stats out = summarise(std::move(all), seconds);
  out.switches = static_cast<double>(context_switches() - switches) / count;
  return out;
}

}  // namespace

int main() {
  mc::testing::HttpServer server;
  server.on("/v1/quote", mc::testing::HttpReply::json(R"({"code":0,"message":"ok","data":{"price":"123.45","volume":1000}})"));
  const std::string url = server.url("/v1/quote");

  auto client = engine::helper::tls::build_api_client({}).build();
  Stats ours = engine_client(client, url, 1);
  Stats easy = curl_easy_loop(url);
  Stats ours8 = engine_client(client, url, 8);

  std::printf("%d requests each on one keep-alive loopback connection\n", kRequests);
  print("engine client", ours);
  print("curl easy loop (baseline)", easy);
  print("engine client, 8 in flight", ours8);
  std::printf("ratio engine/curl-easy  req/s %5.2fx   p50 %5.2fx   p99 %5.2fx\n", ours.rps / easy.rps, ours.p50_us / easy.p50_us,
              ours.p99_us / easy.p99_us);
  std::printf("ratio engine 8-in-flight/curl-easy req/s %5.2fx\n", ours8.rps / easy.rps);
  std::printf("| bench/http_client_bench, 1 in flight | %.0f req/s, p50 %.0f µs, p99 %.0f µs, %.1f switches/req | curl easy loop %.0f req/s, "
              "p50 %.0f µs, p99 %.0f µs, %.1f switches/req | %.2f× req/s, p50 %.2f×, p99 %.2f× |\n",
              ours.rps, ours.p50_us, ours.p99_us, ours.switches, easy.rps, easy.p50_us, easy.p99_us, easy.switches,
              ours.rps / easy.rps, ours.p50_us / easy.p50_us, ours.p99_us / easy.p99_us);
  std::printf("| bench/http_client_bench, 8 in flight | %.0f req/s, %.1f switches/req | curl easy loop | %.2f× |\n", ours8.rps,
              ours8.switches, ours8.rps / easy.rps);
  return 0;
}
