#include "engine/helper/singleflight/singleflight.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/log/log.h"
#include "engine/log/redact.h"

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

struct FlightTable {
  std::mutex mutex;
  // The listed flights: few at a time, so a list scanned in place (no node per flight).
  std::vector<RecordPtr> flights;
  // A finished record nobody else refers to, taken by the next new flight (see `recycle`).
  RecordPtr spare;
};

namespace {

// Under the table's lock.
std::vector<RecordPtr>::iterator find_key(FlightTable& table, std::string_view key) {
  return std::find_if(table.flights.begin(), table.flights.end(), [&](const RecordPtr& f) { return f->key == key; });
}

// Under the table's lock: `flight` leaves the list when it is still there (a stale flight may
// have been replaced under its key already).
void unlist(FlightTable& table, const FlightRecord& flight) {
  auto it = std::find_if(table.flights.begin(), table.flights.end(), [&](const RecordPtr& f) { return f.get() == &flight; });
  if (it == table.flights.end()) return;
  std::swap(*it, table.flights.back());
  table.flights.pop_back();
}

}  // namespace

Flights::Flights(runtime::Duration timeout) : timeout_(timeout), table_(std::make_shared<FlightTable>()) {}

std::size_t Flights::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->flights.size();
}

Flights::Joined Flights::join(std::string_view key, std::string* owned, MakeRecord make) const {
  FlightTable& table = *table_;
  std::lock_guard lock(table.mutex);
  auto it = find_key(table, key);
  if (it != table.flights.end()) {
    FlightRecord& flight = **it;
    switch (flight.phase) {
      case Phase::Done:
        if (flight.kept) {
          LOG_DEBUG(log_target, "already done: {}", log::redact_url(key));
          return {*it, Role::Done};
        }
        LOG_TRACE(log_target, "start a fresh singleflight: {}", log::redact_url(key));
        break;
      case Phase::Pending:
        if (runtime::EngineClock::now() - flight.started <= timeout_) {
          LOG_DEBUG(log_target, "deduplicated: {}", log::redact_url(key));
          ++flight.followers;
          return {*it, Role::Follow};
        }
        LOG_WARN(log_target, "singleflight timeout: {}", log::redact_url(key));
        break;
      default:
        LOG_DEBUG(log_target, "leader failed: {}", log::redact_url(key));
        break;
    }
  } else {
    LOG_TRACE(log_target, "start a fresh singleflight: {}", log::redact_url(key));
  }
  RecordPtr flight = table.spare ? std::move(table.spare) : make();
  if (owned != nullptr)
    flight->key = std::move(*owned);
  else
    flight->key.assign(key);
  flight->started = runtime::EngineClock::now();
  if (it != table.flights.end())
    *it = flight;
  else
    table.flights.push_back(flight);
  return {std::move(flight), Role::Lead};
}

runtime::Task<Phase> Flights::ended(TablePtr table, RecordPtr flight) {
  auto attempt = [table = std::move(table), flight = std::move(flight)](const runtime::detail::WakerPtr& w) -> std::optional<Phase> {
    std::lock_guard lock(table->mutex);
    if (flight->phase != Phase::Pending) return flight->phase;
    if (w) flight->waiters.add(w);
    return std::nullopt;
  };
  return runtime::detail::poll_ready<Phase>(std::move(attempt));
}

bool Flights::settle(FlightTable& table, FlightRecord& flight, Phase phase, Keep keep, void* value) {
  bool unshared = false;
  {
    std::lock_guard lock(table.mutex);
    // Followers join only through the map, under this lock: with none so far and the flight off
    // the map below, none can come.
    unshared = flight.followers == 0;
    if (keep != nullptr && flight.followers > 0) {
      keep(flight, value);
      flight.kept = true;
    }
    flight.phase = phase;
    unlist(table, flight);
    flight.waiters.wake_all();
  }
  if (phase == Phase::Done) LOG_TRACE(log_target, "leader success: {}", log::redact_url(flight.key));
  return unshared;
}

void Flights::dropped(FlightTable& table, FlightRecord& flight) {
  std::lock_guard lock(table.mutex);
  flight.phase = Phase::Dropped;
  flight.waiters.wake_all();
}

void Flights::remove_own(FlightTable& table, const FlightRecord& flight) {
  std::lock_guard lock(table.mutex);
  unlist(table, flight);
}

void Flights::recycle(FlightTable& table, RecordPtr&& flight) {
  // With no follower the record never held a copy of the value nor a waiter: the phase is the
  // only state to make new.
  flight->phase = Phase::Pending;
  std::lock_guard lock(table.mutex);
  if (!table.spare) table.spare = std::move(flight);
}

}  // namespace detail

}  // namespace engine::helper::singleflight
