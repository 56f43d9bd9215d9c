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

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "engine/log/log.h"
#include "engine/log/redact.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/timeout.h"
#include "engine/runtime/watch.h"

namespace engine::helper::singleflight {

enum class SingleFlightError : std::uint8_t { LeaderDropped = 0, Timeout = 1 };

// "LeaderDropped", "Timeout".
std::string_view error_name(SingleFlightError error) noexcept;

inline constexpr std::string_view log_target = "engine::helper::singleflight";

template <class T>
class SingleFlight {
  struct Pending {
    runtime::Instant started;
  };
  struct Done {
    T output;
  };
  struct TimedOut {};
  struct Dropped {};
  using State = std::variant<Pending, Done, TimedOut, Dropped>;

  struct Entry {
    std::uint64_t id;
    runtime::WatchReceiver<State> state;
  };
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> flights;
    std::uint64_t next_id = 0;
  };

 public:
  using Outcome = std::expected<T, SingleFlightError>;

  explicit SingleFlight(runtime::Duration timeout) : timeout_(timeout), table_(std::make_shared<Table>()) {}
  // A copy keeps the time-out and starts with no flights.
  SingleFlight(const SingleFlight& other) : SingleFlight(other.timeout_) {}
  SingleFlight& operator=(const SingleFlight&) = delete;

  runtime::Duration timeout() const noexcept { return timeout_; }
  // The diagnostic text (no fields).
  static constexpr std::string_view debug() noexcept { return "SingleFlight"; }

  // Keys with an entry (pending or just finished); for tests and diagnostics.
  std::size_t size() const {
    std::lock_guard lock(table_->mutex);
    return table_->flights.size();
  }

  // Runs `work` under `key` as described at the top. `work` starts only when this caller leads.
  runtime::Task<Outcome> work(std::string key, runtime::Task<T> work) {
    auto table = table_;
    std::optional<runtime::WatchSender<State>> sender;
    std::optional<runtime::WatchReceiver<State>> follower;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(table->mutex);
      auto it = table->flights.find(key);
      bool lead = true;
      if (it != table->flights.end()) {
        State state = it->second.state.borrow();
        if (auto* done = std::get_if<Done>(&state)) {
          LOG_DEBUG(log_target, "already done: {}", log::redact_url(key));
          co_return Outcome(std::move(done->output));
        }
        if (auto* pending = std::get_if<Pending>(&state)) {
          if (runtime::EngineClock::now() - pending->started > timeout_) {
            LOG_WARN(log_target, "singleflight timeout: {}", log::redact_url(key));
          } else {
            LOG_DEBUG(log_target, "deduplicated: {}", log::redact_url(key));
            lead = false;
            id = it->second.id;
            follower.emplace(it->second.state);
          }
        } else {
          LOG_DEBUG(log_target, "leader failed: {}", log::redact_url(key));
        }
      } else {
        LOG_TRACE(log_target, "start a fresh singleflight: {}", log::redact_url(key));
      }
      if (lead) {
        runtime::Watch<State> watch(State(Pending{runtime::EngineClock::now()}));
        id = ++table->next_id;
        table->flights.insert_or_assign(key, Entry{id, std::move(watch.receiver)});
        sender.emplace(std::move(watch.sender));
      }
    }

    if (follower) co_return co_await follow(std::move(table), std::move(key), id, std::move(*follower));
    co_return co_await lead(std::move(table), std::move(key), id, std::move(*sender), std::move(work));
  }

 private:
  static void remove_own(Table& table, const std::string& key, std::uint64_t id) {
    std::lock_guard lock(table.mutex);
    auto it = table.flights.find(key);
    if (it != table.flights.end() && it->second.id == id) table.flights.erase(it);
  }

  static runtime::Task<Outcome> follow(std::shared_ptr<Table> table, std::string key, std::uint64_t id,
                                       runtime::WatchReceiver<State> rx) {
    State state = rx.borrow_and_mark();
    while (std::holds_alternative<Pending>(state)) {
      if (!co_await rx.changed()) {
        state = Dropped{};
        break;
      }
      state = rx.borrow_and_mark();
    }
    if (auto* done = std::get_if<Done>(&state)) co_return Outcome(std::move(done->output));
    if (std::holds_alternative<TimedOut>(state)) co_return Outcome(std::unexpect, SingleFlightError::Timeout);
    remove_own(*table, key, id);
    co_return Outcome(std::unexpect, SingleFlightError::LeaderDropped);
  }

  // Publishes LeaderDropped when the leader goes away (cancelled, or its work threw) before it
  // published an outcome.
  struct PublishGuard {
    runtime::WatchSender<State>& sender;
    bool published = false;
    ~PublishGuard() {
      if (!published) sender.send_replace(State(Dropped{}));
    }
  };

  static runtime::Task<std::optional<T>> run(runtime::Task<T> work) { co_return std::optional<T>(co_await std::move(work)); }

  runtime::Task<Outcome> lead(std::shared_ptr<Table> table, std::string key, std::uint64_t id,
                              runtime::WatchSender<State> sender, runtime::Task<T> work) {
    PublishGuard guard{sender};
    std::optional<std::optional<T>> finished = co_await runtime::timeout(timeout_, run(std::move(work)));
    if (finished) {
      T output = std::move(**finished);
      sender.send_replace(State(Done{output}));
      guard.published = true;
      remove_own(*table, key, id);
      LOG_TRACE(log_target, "leader success: {}", log::redact_url(key));
      co_return Outcome(std::move(output));
    }
    remove_own(*table, key, id);
    sender.send_replace(State(TimedOut{}));
    guard.published = true;
    co_return Outcome(std::unexpect, SingleFlightError::Timeout);
  }

  runtime::Duration timeout_;
  std::shared_ptr<Table> table_;
};

}  // namespace engine::helper::singleflight
