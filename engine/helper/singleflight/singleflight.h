// SingleFlight<T>: merges concurrent runs of the same asynchronous work, named by a key text.
//
//   SingleFlight<Result<Reply>> flight(std::chrono::seconds(15));
//   auto r = co_await flight.work(key, fetch(key));               // T, or SingleFlightError
//   auto r = co_await flight.work(key, [&] { return fetch(key); });  // the work made only to lead
//
// The first caller of a key (the leader) runs the work against the instance's time-out; callers
// that arrive while it runs (followers) wait for its outcome and get a copy. When the time-out
// passes first, the work is cancelled and everyone gets `Timeout`; when the leader's caller drops
// it before it finished, its followers get `LeaderDropped` and the next caller starts anew. A
// flight older than the time-out that is still pending (its leader stalled without being able to
// notice its timer) is taken over by the next caller.
//
// Every flight owns its map entry: a leader or follower removes the entry only while it still
// holds its own flight, never a newer flight that replaced it under the same key.
//
// The leader gets its own value (moved, never copied); a copy for the followers is kept only
// when some joined. A flight is one record (its key, state, waiters and that copy), made only
// when the caller leads. The record of a flight nobody followed goes back to the instance for its
// next flight, key room included: a caller that leads one flight after the other (the usual case)
// makes no record and, with `enter_copy`, no key text.
//
// Time is the engine clock (engine/runtime/clock.h), so tests move it instead of waiting.
// The instance must outlive the calls made on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

// The leader awaits its typed work against the time-out in its caller's frame (no wrapper around
// the value), so the time-out is seen here; the lookup, waits and logging stay in singleflight.cpp.
#include "engine/runtime/clock.h"
#include "engine/runtime/poll.h"
#include "engine/runtime/timeout.h"

namespace engine::helper::singleflight {

enum class SingleFlightError : std::uint8_t { LeaderDropped = 0, Timeout = 1 };

// "LeaderDropped", "Timeout".
std::string_view error_name(SingleFlightError error) noexcept;

inline constexpr std::string_view log_target = "engine::helper::singleflight";

namespace detail {

struct FlightTable;

enum class Phase : std::uint8_t { Pending, Done, TimedOut, Dropped };

// One flight. Every field but `key` is guarded by the table's lock; `key` is fixed once the
// record is listed.
struct FlightRecord {
  std::string key;
  runtime::Instant started{};
  Phase phase = Phase::Pending;
  std::size_t followers = 0;
  bool kept = false;  // the record holds the leader's value
  runtime::detail::WaitQueue waiters;
};

// The record of a SingleFlight<T>: the followers' copy of the leader's value. It is written before
// the flight ends and never changed after, so a caller that saw the end reads it without the lock.
template <class T>
struct TypedRecord final : FlightRecord {
  std::optional<T> value;
};

using RecordPtr = std::shared_ptr<FlightRecord>;

// The flights of one SingleFlight<T>, without the value's type.
class Flights {
 public:
  enum class Role : std::uint8_t { Lead, Follow, Done };
  struct Joined {
    RecordPtr flight;
    Role role;
  };
  using MakeRecord = RecordPtr (*)();
  // Copies the leader's value (`value` points to it) into the record for the followers.
  using Keep = void (*)(FlightRecord& flight, void* value);
  using TablePtr = std::shared_ptr<FlightTable>;

  explicit Flights(runtime::Duration timeout);

  runtime::Duration timeout() const noexcept { return timeout_; }
  std::size_t size() const;
  const TablePtr& table() const noexcept { return table_; }

  // The caller's part in `key`'s flight: leads a new flight (made by `make`), follows the pending
  // one, or takes the finished one's value. A new flight's key is `*owned` (taken) when given,
  // else a copy of `key`.
  Joined join(std::string_view key, std::string* owned, MakeRecord make) const;
  // A follower's wait for the end of `flight`.
  static runtime::Task<Phase> ended(TablePtr table, RecordPtr flight);
  // The leader's end of `flight`: Done (with `keep` applied to `value` when followers joined) or
  // TimedOut; the flight leaves the map. True when nobody followed: the leader's reference is then
  // the record's last one.
  static bool settle(FlightTable& table, FlightRecord& flight, Phase phase, Keep keep, void* value);
  // The leader went away before the flight ended: its entry stays until a follower or the next
  // caller finds it.
  static void dropped(FlightTable& table, FlightRecord& flight);
  // A follower of a dropped flight removes its entry, when it is still the flight's own.
  static void remove_own(FlightTable& table, const FlightRecord& flight);
  // Keeps `flight`, whose leader finished it with no follower (`settle` said so) and holds its
  // only reference, for the table's next new flight: its state made new, its key's room kept.
  static void recycle(FlightTable& table, RecordPtr&& flight);

 private:
  runtime::Duration timeout_;
  TablePtr table_;
};

template <class T>
RecordPtr make_record() {
  return std::make_shared<TypedRecord<T>>();
}

template <class T>
void keep_value(FlightRecord& flight, void* value) {
  static_cast<TypedRecord<T>&>(flight).value.emplace(*static_cast<const T*>(value));
}

}  // namespace detail

template <class T>
class SingleFlight {
 public:
  using Outcome = std::expected<T, SingleFlightError>;

  // One caller's part in its key's flight, for a caller that is a coroutine itself and takes the
  // steps of `work` in its own frame (one frame fewer on the way):
  //
  //   auto call = flight.enter(std::move(key));
  //   if (call.leads()) {
  //     auto end = co_await call.run(make_work());
  //     co_return call.finish(std::move(end).take());
  //   }
  //   auto end = co_await call.wait();
  //   return call.followed(end);
  //
  // A leader's call that goes away before `finish` (its caller dropped it, or the work threw)
  // ends the flight as dropped.
  class Call {
   public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (role_ == detail::Flights::Role::Lead) detail::Flights::dropped(*table_, *flight_);
      if (unshared_) detail::Flights::recycle(*table_, std::move(flight_));
    }

    bool leads() const noexcept { return role_ == detail::Flights::Role::Lead; }
    // The flight's key (its own copy).
    const std::string& key() const noexcept { return flight_->key; }

    // The leader's work against the time-out, to be awaited at once: `take()` of what it gives is
    // empty when the time-out passed first. The caller's frame resumes straight from the race.
    auto run(runtime::Task<T> work) { return runtime::timeout_op(timeout_, std::move(work)); }
    // The leader's outcome from what `run` gave; ends the flight for its followers.
    Outcome finish(std::optional<T> value) {
      if (!end(value)) return Outcome(std::unexpect, SingleFlightError::Timeout);
      return Outcome(std::move(*value));
    }
    // The same, leaving the leader's value where it is (no move on its way to the caller): ends the
    // flight for its followers, which get a copy of `value`; false when the time-out passed first
    // (`value` is empty).
    bool end(std::optional<T>& value) {
      role_ = detail::Flights::Role::Done;
      if (!value) {
        unshared_ = detail::Flights::settle(*table_, *flight_, detail::Phase::TimedOut, nullptr, nullptr);
        return false;
      }
      unshared_ = detail::Flights::settle(*table_, *flight_, detail::Phase::Done, &detail::keep_value<T>, &*value);
      return true;
    }

    // A caller that does not lead: the end of the flight it joined (at once when it had ended).
    runtime::Task<detail::Phase> wait() const {
      if (role_ == detail::Flights::Role::Done) return ready(detail::Phase::Done);
      return detail::Flights::ended(table_, flight_);
    }
    // The outcome from what `wait` gave.
    Outcome followed(detail::Phase end) const {
      if (end == detail::Phase::Done) return Outcome(*static_cast<const detail::TypedRecord<T>&>(*flight_).value);
      if (end == detail::Phase::TimedOut) return Outcome(std::unexpect, SingleFlightError::Timeout);
      detail::Flights::remove_own(*table_, *flight_);
      return Outcome(std::unexpect, SingleFlightError::LeaderDropped);
    }

   private:
    friend class SingleFlight;
    Call(detail::Flights::TablePtr table, detail::Flights::Joined joined, runtime::Duration timeout)
        : table_(std::move(table)), flight_(std::move(joined.flight)), role_(joined.role), timeout_(timeout) {}

    static runtime::Task<detail::Phase> ready(detail::Phase phase) { co_return phase; }

    // The table outlives the call, which may be destroyed after the instance (with its
    // execution context).
    detail::Flights::TablePtr table_;
    detail::RecordPtr flight_;
    // Lead until the leader finished (then Done); Follow or Done for the others.
    detail::Flights::Role role_;
    // The leader finished a flight nobody followed: the record is its own to keep.
    bool unshared_ = false;
    runtime::Duration timeout_;
  };

  explicit SingleFlight(runtime::Duration timeout) : flights_(timeout) {}
  // A copy keeps the time-out and starts with no flights.
  SingleFlight(const SingleFlight& other) : SingleFlight(other.timeout()) {}
  SingleFlight& operator=(const SingleFlight&) = delete;

  runtime::Duration timeout() const noexcept { return flights_.timeout(); }
  // The diagnostic text (no fields).
  static constexpr std::string_view debug() noexcept { return "SingleFlight"; }

  // Keys with an entry (pending or just finished); for tests and diagnostics.
  std::size_t size() const { return flights_.size(); }

  // Runs `work` under `key` as described at the top. `work` starts only when this caller leads.
  runtime::Task<Outcome> work(std::string key, runtime::Task<T> work) {
    return this->work(std::move(key), [w = std::move(work)]() mutable { return std::move(w); });
  }

  // The same with the work made by `make_work()`, called only when this caller leads: a follower
  // never makes it.
  template <class MakeWork>
    requires std::is_invocable_r_v<runtime::Task<T>, MakeWork&>
  runtime::Task<Outcome> work(std::string key, MakeWork make_work) {
    Call call = enter(std::move(key));
    if (!call.leads()) {
      const detail::Phase end = co_await call.wait();
      co_return call.followed(end);
    }
    auto end = co_await call.run(make_work());
    co_return call.finish(std::move(end).take());
  }

  // The first step of `work` (see `Call`): leads `key`'s flight or joins it.
  Call enter(std::string key) {
    return Call(flights_.table(), flights_.join(key, &key, &detail::make_record<T>), flights_.timeout());
  }
  // The same with the key copied only when this caller leads, into the record's own room: a key
  // text the caller builds again for each call (in storage of its own) is then never allocated.
  Call enter_copy(std::string_view key) {
    return Call(flights_.table(), flights_.join(key, nullptr, &detail::make_record<T>), flights_.timeout());
  }

 private:
  detail::Flights flights_;
};

}  // namespace engine::helper::singleflight
