// Requests over the wire and the in-flight map they meet their responses in.
//
// The entry is registered before the packet is even encoded: its id is taken with it, skipping
// the ids that waiting requests hold, and a response can never arrive ahead of it. Its deadline
// is set once the transport's queue has taken the packet; a failed encoding or hand-over removes
// the entry only when it is still the request's own.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "engine/api/beacon/request_record.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/timeout.h"
#include "engine/util/base64.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/connection/backoff.h"

namespace engine::ws::binary {
namespace {

constexpr std::string_view log_target = "engine::ws::binary::wire";
using transport::beacon::StatsObject;

// The commands whose bodies stay out of the log and whose messages are marked secret for the
// transport.
bool carries_secret(std::uint32_t command) { return command == Command::Authenticate || command == Command::Reconnect; }

// Cuts off the fraction: 1.9 ms gives 1. The duration must not be negative, or the cast would turn
// it into a huge number; `wire_request` holds its cost at zero for that.
std::uint64_t whole_millis(runtime::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Stops at the clock's last instant instead of overflowing. With 10 units left before the maximum,
// a timeout of 3 gives now + 3 and one of 12 gives the maximum, which `expire` treats as no
// deadline.
runtime::Instant deadline_after(runtime::Instant now, std::chrono::nanoseconds timeout) {
  const auto room = runtime::Instant::max() - now;
  const auto t = std::chrono::duration_cast<runtime::Duration>(timeout);
  return t >= room ? runtime::Instant::max() : now + t;
}

}  // namespace

namespace {

// The most nodes kept for reuse: as many as requests usually wait at once.
constexpr std::size_t spare_node_limit = 64;

}  // namespace

// Needs `mutex_` held. It moves from `entry` when the id was free and otherwise leaves the caller
// its entry intact; `insert` and `insert_unused` both depend on that. A spare node, when there is
// one, saves an allocation.
std::pair<InflightMap::Entries::iterator, bool> InflightMap::put(std::uint32_t id, InflightRequest& entry) {
  if (spare_.empty()) {
    // `try_emplace` does not move from its argument when the key exists, so this branch keeps the
    // same promise.
    auto [it, fresh] = entries_.try_emplace(id, std::move(entry));
    return {it, fresh};
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  // A node's key may be changed while it is outside a map, which is what makes the reuse possible.
  node.key() = id;
  node.mapped() = std::move(entry);
  auto put = entries_.insert(std::move(node));
  if (put.inserted) return {put.position, true};
  // Held already: the entry goes back to the caller, the node back to the spares.
  entry = std::move(put.node.mapped());
  spare_.push_back(std::move(put.node));
  return {put.position, false};
}

// Needs `mutex_` held and an iterator to an entry. The request is moved out before its node is
// parked; once the spares are full the node is freed on return.
InflightRequest InflightMap::take_out(Entries::iterator it) {
  auto node = entries_.extract(it);
  InflightRequest out(std::move(node.mapped()));
  if (spare_.size() < spare_node_limit) spare_.push_back(std::move(node));
  return out;
}

// Replaces an entry that already holds the id and hands the old one back, so its fate is decided
// by the caller after the lock is released.
std::optional<InflightRequest> InflightMap::insert(std::uint32_t id, InflightRequest entry) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = put(id, entry);
  if (fresh) return std::nullopt;
  std::optional<InflightRequest> old(std::move(it->second));
  it->second = std::move(entry);
  return old;
}

// With the counter at 7 and 7 still waiting, `put` refuses and gives the entry back, and the next
// round tries 8. Holding the lock throughout keeps the check and the registration one step.
std::uint32_t InflightMap::insert_unused(std::atomic<std::uint32_t>& counter, InflightRequest entry) {
  std::lock_guard lock(mutex_);
  // Ends: every id the map does not hold is free, and the map holds fewer than 2^32 - 1.
  for (;;) {
    const std::uint32_t id = take_request_id(counter);
    if (put(id, entry).second) return id;
  }
}

// Finding and removing are one step under the lock, so of two callers with the same id one gets
// the entry and the other nothing.
std::optional<InflightRequest> InflightMap::take(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return take_out(it);
}

// The id alone does not prove ownership: the counter wraps and `insert` can replace an entry. The
// serial keeps a failed request from removing one that now belongs to another.
std::optional<InflightRequest> InflightMap::take_own(std::uint32_t id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.serial != serial) return std::nullopt;
  return take_out(it);
}

// Does nothing when the entry is gone or is another's. The response may arrive between the
// hand-over and this call, and that is no error.
void InflightMap::set_deadline(std::uint32_t id, std::uint64_t serial, runtime::Instant deadline) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.serial == serial) it->second.deadline = deadline;
}

// Takes out the entries whose deadline has passed; one exactly equal to `now` stays for the next
// call. An entry still at `Instant::max()` cannot expire, as no instant is later. The requests are
// returned, so they are completed or dropped outside the lock.
std::vector<InflightRequest> InflightMap::expire(runtime::Instant now) {
  std::vector<InflightRequest> out;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.deadline < now) {
      out.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Empties the map in one step and returns the requests, so dropping them, which can wake their
// waiters, does not happen under the lock.
std::vector<InflightRequest> InflightMap::clear() {
  std::vector<InflightRequest> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (auto& [id, entry] : entries_) out.push_back(std::move(entry));
  entries_.clear();
  return out;
}

std::size_t InflightMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Skips 0 when the counter starts there or wraps: after 4294967295 the first add yields 0 and the
// second 1. Relaxed order is enough, as the number itself is all that is shared.
std::uint32_t take_request_id(std::atomic<std::uint32_t>& counter) noexcept {
  std::uint32_t id = counter.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = counter.fetch_add(1, std::memory_order_relaxed);
  return id;
}

std::uint32_t take_request_id(Wire& wire) noexcept { return take_request_id(wire.next_request_id); }

// The command is checked before the status, so an answer to another command is an error even with
// status 0. With any other status the body is read as an error message, and one that does not
// decode becomes code 599 with the status kept.
std::expected<void, api::http::WsError> decode_response_body(const ResponsePacket& response,
                                                             std::uint32_t request_command) {
  if (response.command != request_command) {
    return std::unexpected(api::http::WsError{
        4, 4, fmt::format("websocket request out of sync: req {} vs resp {}", request_command, response.command)});
  }
  if (response.status == 0) return {};
  auto error = proto::decode<proto::envelope::Error>(response.body);
  if (!error) {
    return std::unexpected(
        api::http::WsError{599, response.status, fmt::format("decode protobuf failed: {}", error.error().message)});
  }
  return std::unexpected(api::http::WsError{error->code(), response.status, error->msg()});
}

// Without statistics on the connection the report is dropped. `fields` is taken by value because
// the wire's type is added here, replacing a "type" the caller may have set.
void report_wire_request_stat(const Wire& wire, StatsObject object, transport::beacon::StatsMap fields) {
  auto stats = wire.connection->statistics.load();
  if (!stats) return;
  fields["type"] = std::string(wire_options_name(wire.options));
  transport::beacon::report_ws_stat(*stats, object, std::move(fields));
}

void report_wire_cost_stat(const Wire& wire, StatsObject object, runtime::Duration elapsed,
                           std::optional<std::string> message) {
  transport::beacon::StatsMap fields;
  fields["cost"] = fmt::format("{}", whole_millis(elapsed));
  if (message) fields["msg"] = std::move(*message);
  report_wire_request_stat(wire, object, std::move(fields));
}

void record_wire_request_stat(const Wire& wire, const WireRequestStat& stat) {
  auto stats = wire.connection->statistics.load();
  if (!stats) return;
  transport::beacon::report_request_done(
      *stats, {whole_millis(stat.cost), stat.code, stat.cmd, stat.request_id, stat.uber_trace_id, wire_options_name(wire.options)});
}

namespace {

// True when the readiness changed; false when the transport ended first or the wire went.
runtime::Task<bool> readiness_changed(runtime::WatchReceiver<WireReadiness>& seen,
                                      std::shared_ptr<const transport::TransportHandle> transport) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The two waits are joined so that the first to finish ends both. Otherwise a transport that
  // closes without a readiness change would hold the caller until its timeout.
  auto changed = seen.changed();
  auto ended = transport->closed();
  auto first = co_await (std::move(changed) || std::move(ended));
  co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace

// Loops because a change of readiness need not be the one wanted: it may concern another
// transport, or the connection may have replaced its own meanwhile. Both are read anew each round.
runtime::Task<bool> wait_until_wire_ready(WirePtr wire, std::chrono::nanoseconds limit) {
  auto seen = wire->readiness.subscribe();
  // One deadline for all rounds: with a limit of 10 s and a change after 4 s, the next round may
  // wait 6 s.
  const auto deadline = deadline_after(runtime::EngineClock::now(), limit);
  bool ready = false;
  for (;;) {
    auto transport = wire->connection->transport.load();
    // Marks the value as seen before it is judged, so a change that comes after this line still
    // ends the wait below.
    const WireReadiness readiness = seen.borrow_and_mark();
    if (!transport || transport->is_closed() || readiness.ended) break;
    // Readiness counts for the transport it was set for; what an earlier connection reached says
    // nothing about this one.
    if (readiness.transport == transport) {
      ready = true;
      break;
    }
    const auto left = deadline - runtime::EngineClock::now();
    if (left <= runtime::Duration::zero()) break;
    std::optional<bool> changed = co_await runtime::timeout(left, readiness_changed(seen, std::move(transport)));
    if (!changed || !*changed) break;
  }
  co_return ready;
}

api::http::AsyncResult<ResponsePacket> wire_request(WirePtr wire, std::uint32_t command,
                                                    std::optional<std::chrono::nanoseconds> timeout, Bytes body,
                                                    Bytes metadata, WireGate gate,
                                                    runtime::AsyncMutex::Guard held_until_queued) {
  const auto start = runtime::wall_now();
  const api::beacon::UberTraceId trace_id = api::beacon::new_uber_trace_id(start);
  // Used twice, for becoming ready and again for the response, counted from the hand-over. With 10
  // s, a wire ready after 6 s can keep the caller about 16 s.
  const std::chrono::nanoseconds wait = timeout.value_or(default_request_timeout);

  bool has_transport = false;
  {
    const auto transport = wire->connection->transport.load();
    has_transport = transport && (gate == WireGate::Transport || wire->readiness.borrow().transport == transport);
    // Waits when there is a transport that is not ready yet; without one the request goes on to
    // fail as not ready.
    if (transport && !has_transport) {
      const bool became_ready = co_await wait_until_wire_ready(wire, wait);
      has_transport = became_ready;
    }
  }

  // The id is taken together with the entry, so it is one that no waiting request holds.
  runtime::Oneshot<ResponsePacket> oneshot;
  const std::uint64_t serial = wire->inflight.next_serial();
  std::uint32_t id = 0;
  if (has_transport) {
    // No deadline yet: the packet may still wait for a full queue, and that time must not expire
    // the entry.
    InflightRequest entry{std::move(oneshot.sender), runtime::Instant::max(), serial};
    id = wire->inflight.insert_unused(wire->next_request_id, std::move(entry));
  } else {
    // Nothing is registered, but the log lines below still need an id to name the request by.
    id = take_request_id(*wire);
  }

  // Asked first because the base64 text of a large body is costly. For secret commands it stays
  // empty.
  if (log::enabled(log::Level::info, log_target)) {
    const std::string shown = carries_secret(command) ? std::string() : util::base64_encode(body);
    LOG_INFO(log_target, "binary ws request body {} command={} request_id={}", shown, command, id);
  }
  // The trace id goes at the end of the metadata, written with the rest of the packet.
  auto packet = packets::encode_traced_request_packet(command, id, metadata, trace_id.view(), body, wait);
  if (!packet) {
    if (has_transport) wire->inflight.take_own(id, serial).reset();
    co_return std::unexpected(std::move(packet.error()));
  }

  auto not_ready = [&] {
    LOG_ERROR(log_target, "ws connect not ready command={} request_id={} response_code=-1", command, id);
    return std::unexpected(api::http::ws_not_ready_error());
  };
  if (!has_transport) co_return not_ready();

  auto message = transport::WsMessage::binary(std::move(*packet));
  if (carries_secret(command)) message.secret = true;
  // Written or queued at once in the common case; only a full queue costs a wait.
  auto sent = connection::try_send_to_connection(*wire->connection, message);
  if (!sent) sent.emplace(co_await connection::send_to_connection(wire->connection, std::move(message)));
  // The caller's lock covers the hand-over to the queue, not the wait for the answer, so another
  // holder can send meanwhile.
  held_until_queued.unlock();
  if (!*sent) {
    auto own = wire->inflight.take_own(id, serial);
    own.reset();
    co_return not_ready();
  }
  MC_STAGE(quote_queued);
  wire->inflight.set_deadline(id, serial, deadline_after(runtime::EngineClock::now(), wait));

  // Empty when the sender was dropped without an answer, as when the entry expired or the map was
  // cleared; the caller sees a timeout in either case.
  std::optional<ResponsePacket> response = co_await oneshot.receiver.receive();
  MC_STAGE(quote_resumed);
  const auto now = runtime::wall_now();
  // The wall clock can be set back during a request, so a negative cost is held at zero.
  const runtime::Duration cost = now > start ? std::chrono::duration_cast<runtime::Duration>(now - start)
                                             : runtime::Duration::zero();
  // Only the log lines show the cost as text: it is written only when one of them is.
  auto cost_text = [&cost] { return connection::duration_text(cost); };
  // Holds a view into `trace_id`, so it must not outlive it.
  WireRequestStat stat{trace_id.view(), cost, command, id, 0};

  if (!response) {
    LOG_ERROR(log_target, "ws request cancelled command={} request_id={} uber_trace_id={} cost={} response_code=-1",
              command, id, stat.uber_trace_id, cost_text());
    stat.code = 2;
    record_wire_request_stat(*wire, stat);
    co_return std::unexpected(api::http::timeout_error());
  }
  auto checked = decode_response_body(*response, command);
  if (!checked) {
    // The log and the statistics get the low byte, so 599 appears there as 87; the caller's error
    // keeps the full code.
    const std::uint8_t code = static_cast<std::uint8_t>(checked.error().code & 0xFF);
    LOG_ERROR(log_target, "ws response error: {}({}) command={} request_id={} uber_trace_id={} cost={} response_code={}",
              checked.error().msg, checked.error().code, command, id, stat.uber_trace_id, cost_text(), code);
    stat.code = code;
    record_wire_request_stat(*wire, stat);
    co_return std::unexpected(api::http::ApiError::web_socket(std::move(checked.error())));
  }
  LOG_INFO(log_target, "ws request successfully command={} request_id={} uber_trace_id={} cost={} response_code=0",
           command, id, stat.uber_trace_id, cost_text());
  record_wire_request_stat(*wire, stat);
  co_return std::move(*response);
}

}  // namespace engine::ws::binary
