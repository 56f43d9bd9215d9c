// WebSocket round trips on one loopback server: a message sent through the engine's transport,
// echoed by the server and handed up on the event channel, against a bare Beast client doing the
// same with blocking calls; and the counting transport against the plain one.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bench/ratio_reporter.h"
#include "bench/ratio_rounds.h"
#include "engine/api/beacon/client.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/transport/connect.h"
#include "engine/ws/transport/socket_impl.h"
#include "engine/ws/transport/transport.h"
#include "testing/ws_server.h"

namespace {

namespace ws = engine::ws::transport;
namespace runtime = engine::runtime;
constexpr int trips_per_iteration = 100;

mc::testing::WsServer& echo_server() {
  static mc::testing::WsServer* server = [] {
    auto* s = new mc::testing::WsServer();
    s->echo();
    return s;
  }();
  return *server;
}

runtime::Task<bool> round_trips(ws::TransportHandle handle, runtime::Receiver<ws::TransportEvent>& events, int n) {
  for (int i = 0; i < n; ++i) {
    if (!co_await handle.send(ws::WsMessage::text("quote request"))) co_return false;
    auto e = co_await events.receive();
    if (!e || e->kind != ws::TransportEvent::Kind::Text) co_return false;
  }
  co_return true;
}

void run_transport(benchmark::State& state, bool counting) {
  auto url = engine::api::http::Url::parse(echo_server().url("/"));
  auto stream = runtime::run(ws::connect_websocket(*url));
  if (!stream) {
    state.SkipWithError("connect failed");
    return;
  }
  runtime::Channel<ws::TransportEvent> events(ws::event_channel_capacity);
  std::shared_ptr<ws::beacon::ConnectionStats> stats;
  if (counting) stats = ws::beacon::new_connection_stats("127.0.0.1", engine::api::beacon::BeaconClient::dead(), 0);
  auto handle = ws::start_transport(std::move(*stream), std::move(events.sender), stats);
  for (auto _ : state) {
    if (!runtime::run(round_trips(handle, events.receiver, trips_per_iteration))) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * trips_per_iteration);
  (void)runtime::run(handle.close());
}

// The same socket driven straight from one coroutine, without the transport task: what the task
// itself adds is the difference.
runtime::Task<bool> socket_round_trips(ws::WsStream socket, int n) {
  for (int i = 0; i < n; ++i) {
    if (co_await socket->write(ws::WsMessage::text("quote request"))) co_return false;
    auto r = co_await socket->read();
    if (r.kind != ws::ReadResult::Kind::Text) co_return false;
  }
  co_return true;
}

void BM_socket_round_trip(benchmark::State& state) {
  auto url = engine::api::http::Url::parse(echo_server().url("/"));
  auto stream = runtime::run(ws::connect_websocket(*url));
  if (!stream) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!runtime::run(socket_round_trips(*stream, trips_per_iteration))) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * trips_per_iteration);
  (*stream)->shutdown();
}

void BM_transport_round_trip(benchmark::State& state) { run_transport(state, false); }
void BM_transport_round_trip_counting(benchmark::State& state) { run_transport(state, true); }

// The baseline: a bare Beast client with blocking calls on the calling thread.
class BareClient {
 public:
  BareClient() : client_(ctx_) {
    boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), echo_server().port());
    client_.next_layer().connect(to);
    client_.handshake("127.0.0.1", "/");
    client_.text(true);
  }
  ~BareClient() {
    boost::system::error_code ec;
    client_.close(boost::beast::websocket::close_code::normal, ec);
  }

  void round_trips(int n) {
    for (int i = 0; i < n; ++i) {
      client_.write(boost::asio::buffer(message_));
      buffer_.clear();
      client_.read(buffer_);
    }
  }

 private:
  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> client_;
  const std::string message_ = "quote request";
  boost::beast::flat_buffer buffer_;
};

void BM_beast_round_trip(benchmark::State& state) {
  BareClient client;
  for (auto _ : state) client.round_trips(trips_per_iteration);
  state.SetItemsProcessed(state.iterations() * trips_per_iteration);
}

// The transport against the bare client in one run, the same number of blocks of round trips
// each, taken in turns (the side that goes first rotating), so that load from elsewhere on a
// shared machine falls on every side alike; the socket driven alone from one coroutine takes its
// turns too, to show what the transport's task adds over it. Times per round trip, in nanoseconds.
struct PairedTimes {
  double ours_ns = 0;
  double socket_ns = 0;
  double bare_ns = 0;
  // The process's CPU time per round trip on each side (the in-process server's share included,
  // which is the same on every side).
  double ours_cpu_ns = 0;
  double socket_cpu_ns = 0;
  double bare_cpu_ns = 0;
  bool ok = false;
};

std::chrono::nanoseconds process_cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Times per round trip of `Sides` sides taken in turns: `blocks` blocks of `trips_per_iteration`
// each (the side that goes first rotating), after one warm-up block of every side (buffers, the
// server's sessions). `trips(side)` runs one block; empty when one failed.
struct TurnTimes {
  std::vector<double> ns;      // wall time per round trip, by side
  std::vector<double> cpu_ns;  // the process's CPU time per round trip, by side
};

template <class Trips>
std::optional<TurnTimes> timed_in_turns(int sides, int blocks, Trips&& trips) {
  using Clock = std::chrono::steady_clock;
  for (int side = 0; side < sides; ++side)
    if (!trips(side)) return std::nullopt;
  std::vector<Clock::duration> total(sides);
  std::vector<std::chrono::nanoseconds> cpu(sides);
  for (int i = 0; i < blocks; ++i) {
    for (int k = 0; k < sides; ++k) {
      const int side = (i + k) % sides;
      const auto start = Clock::now();
      const auto cpu_start = process_cpu_now();
      if (!trips(side)) return std::nullopt;
      total[side] += Clock::now() - start;
      cpu[side] += process_cpu_now() - cpu_start;
    }
  }
  const double n = double(blocks) * trips_per_iteration;
  TurnTimes out;
  for (int side = 0; side < sides; ++side) {
    out.ns.push_back(std::chrono::duration<double, std::nano>(total[side]).count() / n);
    out.cpu_ns.push_back(double(cpu[side].count()) / n);
  }
  return out;
}

PairedTimes paired_round_trips(int blocks) {
  PairedTimes out;
  auto url = engine::api::http::Url::parse(echo_server().url("/"));
  auto stream = runtime::run(ws::connect_websocket(*url));
  auto alone = runtime::run(ws::connect_websocket(*url));
  if (!stream || !alone) return out;
  runtime::Channel<ws::TransportEvent> events(ws::event_channel_capacity);
  auto handle = ws::start_transport(std::move(*stream), std::move(events.sender));
  BareClient bare;
  constexpr int sides = 3;
  auto trips = [&](int side) {
    switch (side) {
      case 0: return runtime::run(round_trips(handle, events.receiver, trips_per_iteration));
      case 1: return runtime::run(socket_round_trips(*alone, trips_per_iteration));
      default: bare.round_trips(trips_per_iteration); return true;
    }
  };
  const auto times = timed_in_turns(sides, blocks, trips);
  (void)runtime::run(handle.close());
  (*alone)->shutdown();
  if (!times) return out;
  out.ours_ns = times->ns[0];
  out.socket_ns = times->ns[1];
  out.bare_ns = times->ns[2];
  out.ours_cpu_ns = times->cpu_ns[0];
  out.socket_cpu_ns = times->cpu_ns[1];
  out.bare_cpu_ns = times->cpu_ns[2];
  out.ok = true;
  return out;
}

// The transport where the quote socket lives in the module: on the main thread's loop context, a
// home polled context driven by this thread as the host's event loop drives it (wait for its
// descriptor, run what is ready). Blocks of round trips taken in turns with the bare client; null
// where this build has no polled contexts.
struct LoopTimes {
  double ours_ns = 0;
  double bare_ns = 0;
  double ours_cpu_ns = 0;
  double bare_cpu_ns = 0;
};

std::optional<LoopTimes> loop_round_trips(int blocks) {
  if (!runtime::PolledContext::available()) return std::nullopt;
  runtime::PolledContext loop;
  loop.make_home();
  // Runs `task` on the loop and drives the loop until it ends; false when it did not end well.
  auto drive = [&loop](runtime::Task<bool> task) {
    std::optional<bool> outcome;
    auto wrapper = [](runtime::Task<bool> t, std::optional<bool>* out) -> runtime::Task<void> { *out = co_await std::move(t); };
    runtime::spawn(loop.io_context().get_executor(), wrapper(std::move(task), &outcome)).detach();
    while (!outcome) {
      pollfd p{loop.wait_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) == 1) loop.run_ready();
    }
    return *outcome;
  };
  std::optional<ws::TransportHandle> handle;
  std::optional<runtime::Receiver<ws::TransportEvent>> events;
  auto open = [](std::string url, std::optional<ws::TransportHandle>* handle,
                 std::optional<runtime::Receiver<ws::TransportEvent>>* events) -> runtime::Task<bool> {
    auto stream = co_await ws::connect_websocket(*engine::api::http::Url::parse(url));
    if (!stream) co_return false;
    runtime::Channel<ws::TransportEvent> channel(ws::event_channel_capacity);
    events->emplace(std::move(channel.receiver));
    handle->emplace(ws::start_transport(std::move(*stream), std::move(channel.sender)));
    co_return true;
  };
  if (!drive(open(echo_server().url("/"), &handle, &events))) return std::nullopt;
  BareClient bare;
  auto trips = [&](int side) {
    if (side == 0) return drive(round_trips(*handle, *events, trips_per_iteration));
    bare.round_trips(trips_per_iteration);
    return true;
  };
  const auto times = timed_in_turns(2, blocks, trips);
  auto close = [](ws::TransportHandle h) -> runtime::Task<bool> {
    co_await h.close();
    co_return true;
  };
  (void)drive(close(*handle));
  if (!times) return std::nullopt;
  LoopTimes out;
  out.ours_ns = times->ns[0];
  out.bare_ns = times->ns[1];
  out.ours_cpu_ns = times->cpu_ns[0];
  out.bare_cpu_ns = times->cpu_ns[1];
  return out;
}

BENCHMARK(BM_beast_round_trip)->UseRealTime();
BENCHMARK(BM_socket_round_trip)->UseRealTime();
BENCHMARK(BM_transport_round_trip)->UseRealTime();
BENCHMARK(BM_transport_round_trip_counting)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Several rounds, each pair read from the round with its median ratio: on a shared machine a
  // burst of load during one side of a single round would otherwise decide the ratio.
  constexpr int rounds = 5;
  const auto reporters = bench::run_rounds(rounds, bench::RatioReporter::Clock::real);
  const std::string beast = "BM_beast_round_trip/real_time";
  const std::string transport = "BM_transport_round_trip/real_time";
  if (const auto* round = bench::median_round(reporters, transport, beast))
    std::printf("ratio %-44s %.3f (time ours / time bare Beast client, median of %d rounds)\n",
                "round trip send -> echo -> event:", round->ratio(transport, beast), rounds);
  // The row of the table `make bench` prints: time per round trip, ours against the bare
  // client's, from blocks of round trips taken in turns.
  constexpr int paired_blocks = 100;
  if (const auto paired = paired_round_trips(paired_blocks); paired.ok) {
    const double r = paired.ours_ns / paired.bare_ns;
    std::printf("ratio %-44s %.3f (time ours / time bare Beast client, %d blocks of %d in turns)\n",
                "round trip, alternating blocks:", r, paired_blocks, trips_per_iteration);
    std::printf("  per round trip: transport %.1f µs, socket alone %.1f µs, bare client %.1f µs\n", paired.ours_ns / 1e3,
                paired.socket_ns / 1e3, paired.bare_ns / 1e3);
    std::printf("  process CPU per round trip: transport %.1f µs, socket alone %.1f µs, bare client %.1f µs\n",
                paired.ours_cpu_ns / 1e3, paired.socket_cpu_ns / 1e3, paired.bare_cpu_ns / 1e3);
    std::printf("| bench/ws_transport_bench, WebSocket transport round trip | %.1f µs | bare Beast client %.1f µs | %.2f× |\n",
                paired.ours_ns / 1e3, paired.bare_ns / 1e3, r);
  }
  if (const auto loop = loop_round_trips(paired_blocks)) {
    const double r = loop->ours_ns / loop->bare_ns;
    std::printf("  on a home loop context: transport %.1f µs, bare client %.1f µs a round trip; process CPU %.1f against %.1f µs\n",
                loop->ours_ns / 1e3, loop->bare_ns / 1e3, loop->ours_cpu_ns / 1e3, loop->bare_cpu_ns / 1e3);
    std::printf("| bench/ws_transport_bench, WebSocket transport round trip on the main thread's loop (the quote socket's home) | "
                "%.1f µs | bare Beast client %.1f µs | %.2f× |\n",
                loop->ours_ns / 1e3, loop->bare_ns / 1e3, r);
  }
  if (const auto* round = bench::median_round(reporters, "BM_socket_round_trip/real_time", beast))
    std::printf("ratio %-44s %.3f (time ours / time bare Beast client)\n", "socket alone, without the task:",
                round->ratio("BM_socket_round_trip/real_time", beast));
  const std::string counting = "BM_transport_round_trip_counting/real_time";
  if (const auto* round = bench::median_round(reporters, counting, transport))
    std::printf("ratio %-44s %.3f (time counting / time plain)\n", "counting transport:", round->ratio(counting, transport));
  benchmark::Shutdown();
  return 0;
}
