/*
 * Turns the text socket's private notices into typed events and holds them until they are due.
 * `text_private_event` routes by the exact event type to a handler, which queues through
 * `queue_private_event`; an equal pending event absorbs a repeat. Later `flush_private_events`
 * takes the due entries out and broadcasts them, except market clears, which serve to space out
 * refreshes. The pending set has no lock, so one task must own it, whereas the edition check and
 * the market-clear driver are process-wide, behind an atomic and a mutex.
 */
#include "engine/ws/text/private/private_event.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <span>
#include <utility>

#include "engine/app/app_info.h"
#include "engine/proto/text_push_impl.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/record.h"
#include "engine/util/json/write.h"

namespace engine::ws::text {

namespace {

using namespace std::chrono_literals;
using components::markets::MarketRegion;
namespace json = util::json;

// The portfolio notices that queue an account change, and those of them that also queue a
// holdings change.
constexpr std::string_view account_notices[] = {
    "account_balance_v2", "order_changed", "order_changed_zq", "portfolio_changed", "portfolio_refresh",
    "stock_holding",      "us_option",     "ut_holding",       "crypto_holding"};
// Must stay a subset of `account_notices`: `on_private` leaves on a name missing there before it
// looks here.
constexpr std::string_view holdings_notices[] = {"stock_holding", "crypto_holding", "us_option", "ut_holding"};

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::atomic<QrnEditionCheck> qrn_edition_check{&app::is_qrn_edition};

// Hold this for as long as the reference from `market_clear_driver` is in use.
std::mutex driver_mutex;
MarketClearDriver& market_clear_driver() {
  static MarketClearDriver* driver = new MarketClearDriver();
  return *driver;
}

void start_market_clear(MarketRegion region) {
  // The driver is called through a copy, outside the lock, so one that installs another driver
  // does not deadlock. The copy dies on return while the detached task may run on, so the task
  // must not refer to the driver's captures.
  MarketClearDriver driver;
  {
    std::lock_guard lock(driver_mutex);
    driver = market_clear_driver();
  }
  if (!driver) return;
  runtime::spawn(driver(region)).detach();
}

void on_market_clear(const json::Value& data, PendingPrivateEvents& pending) {
  auto notice = proto::read_market_time_json(data);
  if (!notice) return;
  auto region = components::markets::parse_market_region(notice->market());
  // The pending entry is the throttle: "SH" at 0 s queues region CN and starts a refresh; "SZ" at
  // 10 s maps to CN too and is refused. The entry is queued even when no driver is installed.
  if (queue_private_event(pending, MarketClear{region})) start_market_clear(region);
}

void on_private(const json::Value& data, PendingPrivateEvents& pending) {
  const json::Value* e = data.find("e");
  std::string_view name = e && e->is_string() ? std::string_view(e->as_string()) : std::string_view();
  if (name == "quote_level_downgrade") {
    LOG_INFO(private_log_target, "quote level downgraded: {}", json::to_text(data));
    return;
  }
  if (!listed(name, account_notices)) return;
  auto account_channel = json_pointer_get(data, "/d/account_channel");
  auto aaid = json_pointer_get(data, "/d/aaid");
  if (!aaid && qrn_edition_check.load(std::memory_order_relaxed)()) {
    LOG_TRACE(private_log_target, "ignore portfolio event for qrn: {}", json::to_text(data));
    return;
  }
  // Copies the texts, so it must run before the next line moves them away.
  if (listed(name, holdings_notices)) queue_private_event(pending, HoldingsChanged{account_channel, aaid});
  queue_private_event(pending, AccountChanged{std::move(account_channel), std::move(aaid)});
}

void on_watchlist(const binary::PushEvent& event, PendingPrivateEvents& pending) {
  auto notices = proto::read_watchlist_events_json(event.data);
  if (!notices || notices->empty()) {
    LOG_ERROR(private_log_target, "fail to parse watchlist event: {}", binary::debug_text(event));
    return;
  }
  for (auto& n : *notices) queue_private_event(pending, WatchlistChanged{std::move(n.operation), n.group_id});
}

// A pointer token as an array index: decimal digits without sign or leading zeros.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  // For an unsigned type `from_chars` takes no sign; "1a" stops before the end and too large a
  // number reports out of range, so both are refused.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

// "~1" is "/", "~0" is "~"; any other "~" sequence makes the pointer invalid.
std::optional<std::string> unescape_token(std::string_view token) {
  // One pass from left to right, so "~01" becomes "~1" and is not unescaped again to "/".
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 == token.size()) return std::nullopt;
    char next = token[++i];
    if (next == '0')
      out.push_back('~');
    else if (next == '1')
      out.push_back('/');
    else
      return std::nullopt;
  }
  return out;
}

}  // namespace

runtime::Duration private_event_delay(const PrivateEvent& event) noexcept {
  // The cases are variant indexes: reordering `PrivateEvent` would silently change the delays.
  switch (event.index()) {
    case 0: return 0s;
    case 1:
    case 2: return 5s;
    default: return 600s;
  }
}

std::size_t PrivateEventHash::operator()(const PrivateEvent& event) const noexcept {
  auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? std::hash<std::string>{}(*s) : std::size_t{0x51ed27};
  };
  // Starts from the kind, so an account and a holdings change with the same texts begin from
  // different seeds; equality still decides on a collision.
  std::size_t seed = event.index();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AccountChanged> || std::is_same_v<E, HoldingsChanged>) {
          seed = mix(seed, optional_text(e.account_channel));
          seed = mix(seed, optional_text(e.aaid));
        } else if constexpr (std::is_same_v<E, WatchlistChanged>) {
          seed = mix(seed, std::hash<std::string>{}(e.operation));
          seed = mix(seed, std::hash<std::int64_t>{}(e.group_id));
        } else {
          seed = mix(seed, std::hash<MarketRegion>{}(e.region));
        }
      },
      event);
  return seed;
}

bool PendingPrivateEvents::add(PrivateEvent event, runtime::Instant now) {
  // A refused repeat leaves the first entry's time alone, so a steady stream of equal notices
  // cannot postpone the broadcast. Both containers must hold the same events.
  if (!index_.insert(event).second) return false;
  entries_.push_back(Entry{std::move(event), now});
  return true;
}

std::vector<PendingPrivateEvents::Entry> PendingPrivateEvents::take_due(runtime::Instant tick) {
  std::vector<Entry> due;
  std::vector<Entry> kept;
  for (auto& entry : entries_) {
    // A tick older than the entry counts as no wait, not a negative one, so an account change
    // still leaves.
    auto waited = tick > entry.queued_at ? tick - entry.queued_at : runtime::Duration::zero();
    if (waited >= private_event_delay(entry.event)) {
      // Erase before the move: a moved-from event may no longer hash or compare like the indexed
      // one.
      index_.erase(entry.event);
      due.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  entries_ = std::move(kept);
  return due;
}

bool queue_private_event(PendingPrivateEvents& pending, PrivateEvent event) {
  return pending.add(std::move(event), runtime::EngineClock::now());
}

void flush_private_events(PendingPrivateEvents& pending, runtime::Instant tick) {
  if (pending.empty()) return;
  for (auto& entry : pending.take_due(tick)) {
    // Already out of the pending set, so the region's next notice starts a refresh again.
    if (std::holds_alternative<MarketClear>(entry.event)) continue;
    (void)private_event_channel().send(std::move(entry.event));  // no subscriber: dropped
  }
}

void text_private_event(const binary::PushEvent& event, PendingPrivateEvents& pending) {
  if (event.type == "quote/marketclear")
    on_market_clear(event.data, pending);
  else if (event.type == "private")
    on_private(event.data, pending);
  else if (event.type == "watchlist/groups")
    on_watchlist(event, pending);
}

std::optional<std::string> json_pointer_get(const util::json::Value& value, std::string_view pointer) {
  if (pointer.empty() || pointer[0] != '/') return std::nullopt;
  const json::Value* at = &value;
  std::string_view rest = pointer.substr(1);
  // For "/d/aaid" the first round takes "d", the second takes "aaid" up to the end, where `slash`
  // is npos. "/" alone has one empty token and looks up the key "".
  for (;;) {
    auto slash = rest.find('/');
    auto token = unescape_token(rest.substr(0, slash));
    if (!token) return std::nullopt;
    if (at->is_object()) {
      at = at->find(*token);
    } else if (at->is_array()) {
      auto index = array_index(*token);
      if (!index || *index >= at->as_array().size()) return std::nullopt;
      at = &at->as_array()[*index];
    } else {
      return std::nullopt;
    }
    if (!at) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (at->is_string()) return at->as_string();
  if (at->is_number()) return json::to_text(*at);
  return std::nullopt;
}


void set_qrn_edition_check(QrnEditionCheck check) noexcept {
  // Null restores the default, so `on_private` can call the stored pointer unchecked.
  qrn_edition_check.store(check ? check : &app::is_qrn_edition, std::memory_order_relaxed);
}

void set_market_clear_driver(MarketClearDriver driver) {
  std::lock_guard lock(driver_mutex);
  market_clear_driver() = std::move(driver);
}

}  // namespace engine::ws::text
