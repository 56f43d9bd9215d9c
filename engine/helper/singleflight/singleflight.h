// SingleFlight<T>: merges concurrent runs of the same asynchronous work, named by a key text.
//
//   SingleFlight<Result<Reply>> flight(std::chrono::seconds(15));
//   auto r = co_await flight.work(key, fetch(key));   // T, or SingleFlightError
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
// Time is the engine clock (engine/runtime/clock.h), so tests move it instead of waiting.
// The instance must outlive the calls made on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// A coroutine's return type must be complete where the coroutine is defined; the flights' own
// machinery (watch, time-out) stays in singleflight.cpp.
#include <boost/asio/awaitable.hpp>

#include "engine/runtime/clock.h"

namespace engine::helper::singleflight {

enum class SingleFlightError : std::uint8_t { LeaderDropped = 0, Timeout = 1 };

// "LeaderDropped", "Timeout".
std::string_view error_name(SingleFlightError error) noexcept;

inline constexpr std::string_view log_target = "engine::helper::singleflight";

namespace detail {

struct FlightTable;

// The flights of one SingleFlight<T>; the finished work's value is held behind a shared pointer to const.
class Flights {
 public:
  using Value = std::shared_ptr<const void>;
  using Outcome = std::expected<Value, SingleFlightError>;

  explicit Flights(runtime::Duration timeout);

  runtime::Duration timeout() const noexcept { return timeout_; }
  std::size_t size() const;
  // `key` is the caller's and must live until the await ends.
  boost::asio::awaitable<Outcome> work(const std::string& key, boost::asio::awaitable<Value> work);

 private:
  runtime::Duration timeout_;
  std::shared_ptr<FlightTable> table_;
};

}  // namespace detail

template <class T>
class SingleFlight {
 public:
  using Outcome = std::expected<T, SingleFlightError>;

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
  boost::asio::awaitable<Outcome> work(std::string key, boost::asio::awaitable<T> work) {
    co_return take(co_await work_shared(key, std::move(work)));
  }

  // `work` in two steps, for a caller that is a coroutine itself (one frame fewer on the way):
  // the flight's outcome as the flights hold it, then `take` of it once that await has ended.
  // `key` is the caller's and must live until the await ends (no copy of it is made for the wait).
  boost::asio::awaitable<detail::Flights::Outcome> work_shared(const std::string& key, boost::asio::awaitable<T> work) {
    return flights_.work(key, share(std::move(work)));
  }
  static Outcome take(detail::Flights::Outcome outcome) {
    if (!outcome) return Outcome(std::unexpect, outcome.error());
    // The value was made non-const (see `share`): when this caller holds the last reference (a
    // leader without followers, its flight already gone) nobody else can see it, so it is moved.
    if (outcome->use_count() == 1) return Outcome(std::move(*const_cast<T*>(static_cast<const T*>(outcome->get()))));
    return Outcome(*static_cast<const T*>(outcome->get()));
  }

 private:
  static boost::asio::awaitable<detail::Flights::Value> share(boost::asio::awaitable<T> work) {
    T value = co_await std::move(work);
    co_return std::make_shared<T>(std::move(value));
  }

  detail::Flights flights_;
};

}  // namespace engine::helper::singleflight
