#include "engine/helper/singleflight/singleflight.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "engine/log/log.h"
#include "engine/log/redact.h"
#include "engine/runtime/timeout.h"
#include "engine/runtime/watch.h"

namespace engine::helper::singleflight {

std::string_view error_name(SingleFlightError error) noexcept {
  switch (error) {
    case SingleFlightError::LeaderDropped:
      return "LeaderDropped";
    case SingleFlightError::Timeout:
      return "Timeout";
  }
  return "Timeout";
}

namespace detail {

namespace {

using Value = Flights::Value;
using Outcome = Flights::Outcome;

struct Pending {
  runtime::Instant started;
};
struct Done {
  Value output;
};
struct TimedOut {};
struct Dropped {};
using State = std::variant<Pending, Done, TimedOut, Dropped>;

}  // namespace

struct FlightTable {
  struct Entry {
    std::uint64_t id;
    runtime::WatchReceiver<State> state;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> flights;
  std::uint64_t next_id = 0;
};

namespace {

void remove_own(FlightTable& table, const std::string& key, std::uint64_t id) {
  std::lock_guard lock(table.mutex);
  auto it = table.flights.find(key);
  if (it != table.flights.end() && it->second.id == id) table.flights.erase(it);
}

runtime::Task<Outcome> follow(std::shared_ptr<FlightTable> table, std::string key, std::uint64_t id,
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

}  // namespace

Flights::Flights(runtime::Duration timeout) : timeout_(timeout), table_(std::make_shared<FlightTable>()) {}

std::size_t Flights::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->flights.size();
}

runtime::Task<Outcome> Flights::work(const std::string& key, runtime::Task<Value> work) {
  auto table = table_;
  std::optional<runtime::WatchSender<State>> sender;
  std::optional<runtime::WatchReceiver<State>> follower;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(table->mutex);
    auto it = table->flights.find(key);
    bool leads = true;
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
          leads = false;
          id = it->second.id;
          follower.emplace(it->second.state);
        }
      } else {
        LOG_DEBUG(log_target, "leader failed: {}", log::redact_url(key));
      }
    } else {
      LOG_TRACE(log_target, "start a fresh singleflight: {}", log::redact_url(key));
    }
    if (leads) {
      runtime::Watch<State> watch(State(Pending{runtime::EngineClock::now()}));
      id = ++table->next_id;
      table->flights.insert_or_assign(key, FlightTable::Entry{id, std::move(watch.receiver)});
      sender.emplace(std::move(watch.sender));
    }
  }

  if (follower) co_return co_await follow(std::move(table), key, id, std::move(*follower));

  // The leader runs the work here, in this frame.
  PublishGuard guard{*sender};
  std::optional<Value> finished = co_await runtime::timeout(timeout_, std::move(work));
  if (finished) {
    Value output = std::move(*finished);
    sender->send_replace(State(Done{output}));
    guard.published = true;
    remove_own(*table, key, id);
    LOG_TRACE(log_target, "leader success: {}", log::redact_url(key));
    co_return Outcome(std::move(output));
  }
  remove_own(*table, key, id);
  sender->send_replace(State(TimedOut{}));
  guard.published = true;
  co_return Outcome(std::unexpect, SingleFlightError::Timeout);
}

}  // namespace detail

}  // namespace engine::helper::singleflight
