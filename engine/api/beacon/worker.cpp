#include "engine/api/beacon/worker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/record_buffers.h"
#include "engine/api/clock/clock.h"
#include "engine/api/http/client.h"
#include "engine/app/language.h"
#include "engine/log/log.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/select.h"
#include "engine/runtime/timeout.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/parse.h"
#include "engine/util/text/decimal_append.h"
#include "engine/util/json/write.h"

namespace engine::api::beacon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "engine::api::beacon::client";

// Messages taken in one turn of the worker at most.
constexpr std::size_t drain_limit = 256;

// The keys an update places in the device description itself; every other key goes under "ext".
constexpr std::array<std::string_view, 12> info_keys = {"app_version", "build_no", "city",     "device_id",
                                                        "h5_version",  "ip",       "lang",     "network",
                                                        "os_version",  "platform", "region",   "uuid"};

bool is_info_key(std::string_view key) {
  return std::find(info_keys.begin(), info_keys.end(), key) != info_keys.end();
}

using TextMap = std::map<std::string, std::string>;

// Milliseconds since the Unix epoch of the wall clock moved by the server clock offset.
std::int64_t adjusted_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::adjusted_now()).count();
}

std::string new_session_id(const std::string& device_id) {
  return util::crypto::md5_hex(fmt::format("{}-{}", device_id, adjusted_millis()));
}

// A non-empty value inserts or replaces; an empty one removes the key.
void merge(TextMap& into, const TextMap& changes) {
  for (const auto& [key, value] : changes) {
    if (value.empty())
      into.erase(key);
    else
      into.insert_or_assign(key, value);
  }
}

// {"timestamp":"<ms>","session_id":"…","type":"<n>","data":<data>} into `out` (emptied first), with
// at most one allocation: one is made for every record.
void write_beacon_text(std::string& out, std::int64_t millis, const std::string& session_id, BeaconType type,
                       std::string_view data) {
  constexpr std::string_view timestamp_key = R"({"timestamp":")";
  constexpr std::string_view session_key = R"(","session_id":)";
  constexpr std::string_view type_key = R"(,"type":")";
  constexpr std::string_view data_key = R"(","data":)";
  out.clear();
  out.reserve(timestamp_key.size() + 21 + session_key.size() + session_id.size() + 2 + type_key.size() + 3 +
              data_key.size() + data.size() + 1);
  out += timestamp_key;
  if (millis < 0) {
    out += '-';
    util::text::append_decimal(out, 0 - static_cast<std::uint64_t>(millis));
  } else {
    util::text::append_decimal(out, static_cast<std::uint64_t>(millis));
  }
  out += session_key;
  util::json::append_quoted(out, session_id);
  out += type_key;
  util::text::append_decimal(out, static_cast<unsigned>(type));
  out += data_key;
  out += data;
  out += '}';
}

std::string beacon_text(std::int64_t millis, const std::string& session_id, BeaconType type, std::string_view data) {
  std::string out;
  write_beacon_text(out, millis, session_id, type, data);
  return out;
}

class Worker {
 public:
  Worker(std::unique_ptr<BeaconSink> sink, const app::AppInfo& app) : sink_(std::move(sink)) {
    device_id_ = app.device ? app.device->id : std::string();
    info_["app_version"] = app.version;
    info_["build_no"] = app.build;
    info_["device_id"] = device_id_;
    if (app.os) {
      info_["platform"] = app.os->name;
      info_["os_version"] = fmt::format("{} {}", app.os->version, build_processor_name());
    }
    info_["lang"] = std::string(app::language_text(app::current_language()));
    ext_["app_id"] = std::string(app::edition_kind_name(app.kind));
    ext_["engine"] = std::string(http::engine_version_header());
    ext_["env"] = std::string(app::env_name(app.env));
    ext_["model"] = app.device ? app.device->model : std::string();
    session_id_ = new_session_id(device_id_);
    last_rotation_ = runtime::EngineClock::now();
    spent_.reserve(drain_limit);
    spare_texts_.reserve(flush_threshold + 1);
  }

  asio::awaitable<void> run(std::string config_debug, runtime::Receiver<BeaconMessage> rx) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Interval timer(ex, flush_period);
    for (;;) {
      // Records handed over quietly wake the worker once they would complete a batch, and no later
      // than half the channel's room: the rest leaves the senders as much slack while the worker
      // wakes up as they have when every send wakes it.
      const std::size_t room = queue_.size() < flush_threshold ? flush_threshold - queue_.size() : 1;
      rx.set_quiet_mark(std::min(room, beacon_channel_capacity / 2));
      // Messages first: a record already sent is queued before a tick that became due with it.
      auto next = runtime::select(rx, timer);
      auto event = co_await std::move(next);
      std::optional<std::string> flush_id;
      bool closing = false;
      if (event.index() == 0) {
        auto& message = std::get<0>(event);
        // What else waits in the channel is taken in the same turn, without waiting again: the
        // wait would pick the channel before the timer all the same. The turn ends at the first
        // message that asks for a flush, and after `drain_limit` messages so that the worker
        // shares its thread with the engine's other tasks.
        for (std::size_t taken = 1;; ++taken) {
          if (!message) {
            LOG_DEBUG(target, "exit beacon worker: {}", config_debug);
            flush_id = session_id_;
            closing = true;
            break;
          }
          flush_id = handle(*message);
          if (flush_id || taken == drain_limit) break;
          auto more = rx.try_receive();
          if (more) {
            message = std::move(*more);
          } else if (more.error() == runtime::TryReceiveError::disconnected) {
            message.reset();
          } else {
            break;
          }
        }
        // The texts read in this turn go back to their writers in one go.
        give_back_record_buffers(spent_);
      } else {
        flush_id = on_tick();
      }
      if (flush_id) {
        auto flushing = flush(std::move(*flush_id));
        co_await std::move(flushing);
      }
      if (closing) co_return;
    }
  }

 private:
  // The id of the flush the message asks for, if any.
  // A record's text is kept for its writers' reuse (`spent_`).
  std::optional<std::string> handle(BeaconMessage& message) {
    if (std::holds_alternative<BeaconRotate>(message)) {
      LOG_DEBUG(target, "rotate beacon session id");
      return rotate();
    }
    if (auto* update = std::get_if<BeaconUpdateInfo>(&message)) {
      LOG_DEBUG(target, "update beacon info: {}", update->info);
      TextMap info_part;
      TextMap ext_part;
      for (auto& [key, value] : update->info) (is_info_key(key) ? info_part : ext_part).emplace(key, value);
      merge(info_, info_part);
      merge(ext_, ext_part);
      return std::nullopt;
    }
    auto& submit = std::get<BeaconSubmit>(message);
    // Records are made by the engine itself; one that is not JSON would spoil the whole batch.
    const bool well_formed = util::json::well_formed(submit.data);
    if (well_formed) {
      const std::int64_t millis = submit.handed_over_ms.value_or(adjusted_millis());
      queue_.push_back(spare_text());
      write_beacon_text(queue_.back(), millis, session_id_, submit.type, submit.data);
    }
    spent_.push_back(std::move(submit.data));
    if (!well_formed) {
      LOG_ERROR(target, "http beacon serialize failed");
      return std::nullopt;
    }
    if (queue_.size() >= flush_threshold) return session_id_;
    return std::nullopt;
  }

  std::optional<std::string> on_tick() {
    auto now = runtime::EngineClock::now();
    if (now - last_rotation_ <= rotation_period) return session_id_;
    last_rotation_ = now;
    return rotate();
  }

  // Starts a new session id; the earlier one names the flush of what was queued under it.
  std::string rotate() {
    auto earlier = std::exchange(session_id_, new_session_id(device_id_));
    return earlier;
  }

  // A string for the next queued text: the room of a sent one when there is one.
  std::string spare_text() {
    if (spare_texts_.empty()) return {};
    std::string text = std::move(spare_texts_.back());
    spare_texts_.pop_back();
    return text;
  }

  std::string device_object() const {
    util::json::Writer w;
    w.begin_object();
    for (const auto& [key, value] : info_) {
      w.key(key);
      w.string(value);
    }
    w.key("ext");
    w.begin_object();
    for (const auto& [key, value] : ext_) {
      w.key(key);
      w.string(value);
    }
    w.end_object();
    w.end_object();
    return w.take();
  }

  asio::awaitable<void> flush(std::string session_id) {
    if (queue_.empty()) co_return;
    queue_.push_front(beacon_text(adjusted_millis(), session_id, BeaconType::Device, device_object()));

    std::optional<SinkResult> outcome;
    try {
      auto sending = runtime::timeout(send_timeout, sink_->send(queue_));
      outcome = co_await std::move(sending);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      outcome = SinkResult(std::unexpect, e.what());
    } catch (const std::exception& e) {
      outcome = SinkResult(std::unexpect, e.what());
    }

    if (outcome && *outcome) {
      LOG_DEBUG(target, "success to send beacons");
      // The sent texts' room serves the next batch's.
      for (auto& text : queue_)
        if (spare_texts_.size() < flush_threshold + 1 && text.capacity() <= record_buffer_limit)
          spare_texts_.push_back(std::move(text));
      queue_.clear();
      co_return;
    }
    if (!outcome)
      LOG_ERROR(target, "send beacons timed out: {}", send_timeout);
    else
      LOG_ERROR(target, "fail to send beacons: {}", outcome->error());
    queue_.pop_front();
    prune_after_failure(queue_);
  }

  std::unique_ptr<BeaconSink> sink_;
  std::string device_id_;
  TextMap info_;
  TextMap ext_;
  std::string session_id_;
  runtime::Instant last_rotation_;
  BeaconBatch queue_;
  std::vector<std::string> spent_;        // record texts read in this turn, not yet given back
  std::vector<std::string> spare_texts_;  // sent texts, emptied when reused
};

}  // namespace

std::string_view build_processor_name() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

void prune_after_failure(BeaconBatch& queue) {
  if (queue.size() >= flush_threshold) queue.erase(queue.begin(), queue.begin() + prune_count);
}

std::string beacon_config_debug(const app::BeaconConfig& config) {
  if (const auto* http_config = std::get_if<app::BeaconHttp>(&config)) {
    // The query of a collector URL may carry a key: it stays out of the log.
    std::string_view url = http_config->url;
    return fmt::format("Http {{ url: {:?} }}", url.substr(0, url.find('?')));
  }
  return "NoOp";
}

asio::awaitable<void> run_beacon_worker(std::unique_ptr<BeaconSink> sink, std::string config_debug, app::AppInfo app,
                                        runtime::Receiver<BeaconMessage> rx) {
  Worker worker(std::move(sink), app);
  auto running = worker.run(std::move(config_debug), std::move(rx));
  co_await std::move(running);
}

asio::awaitable<void> beacon_worker(app::BeaconConfig config, app::AppInfo app, runtime::Receiver<BeaconMessage> rx) {
  std::unique_ptr<BeaconSink> sink;
  if (const auto* http_config = std::get_if<app::BeaconHttp>(&config)) {
    auto url = http::Url::parse(http_config->url);
    if (!url) {
      // Dropping the receiver makes every send to this worker's client come back.
      LOG_ERROR(target, "exit beacon worker: {}", "invalid url");
      co_return;
    }
    sink = std::make_unique<HttpSink>(std::move(*url));
  } else {
    sink = std::make_unique<NoopSink>();
  }
  auto running = run_beacon_worker(std::move(sink), beacon_config_debug(config), std::move(app), std::move(rx));
  co_await std::move(running);
}

}  // namespace engine::api::beacon
