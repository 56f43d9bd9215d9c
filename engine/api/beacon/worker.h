// The telemetry worker: one long-lived task per `initEngine` that owns the record queue. It stamps
// each submitted record with the time (wall clock moved by the server clock offset; for a record an
// event loop's turn handed over, the time of that hand-over) and the current telemetry session
// id, and hands the whole queue to its sink every 60 s, or at once when 1000 records wait. Each
// batch is headed by a device record (type 0) describing the application, the device and the user.
// The session id changes on `Rotate` and on the first timer tick more than 900 s after the last
// timed rotation; the batch flushed then carries the earlier id in its device record.
//
// A failed or timed-out send (30 s) keeps the records for the next flush; when 1000 or more remain
// the 500 oldest are dropped, so the queue stays bounded while the sink keeps failing. While it
// waits for the sink the worker takes no messages (they wait in the channel, which drops what
// finds it full). It ends when every sender is gone, after one last flush. Log target
// "engine::api::beacon::client".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/api/beacon/client.h"
#include "engine/api/beacon/sink.h"
#include "engine/app/app_info.h"
#include "engine/runtime/channel.h"

namespace engine::api::beacon {

inline constexpr std::chrono::seconds flush_period{60};
inline constexpr std::chrono::seconds rotation_period{900};
inline constexpr std::chrono::seconds send_timeout{30};
inline constexpr std::size_t flush_threshold = 1000;  // queued records that flush at once
inline constexpr std::size_t prune_count = 500;       // oldest records dropped after a failed send

// Runs the worker with the sink of `config` ("noop", or "http" with its url; a url that does not
// parse ends the worker at once, with the error "invalid url" logged, so every later send comes
// back to its sender). Runs on the awaiting coroutine's executor.
boost::asio::awaitable<void> beacon_worker(app::BeaconConfig config, app::AppInfo app,
                                           runtime::Receiver<BeaconMessage> rx);

// The same with a given sink; `config_debug` names the configuration in the closing log line.
boost::asio::awaitable<void> run_beacon_worker(std::unique_ptr<BeaconSink> sink, std::string config_debug,
                                               app::AppInfo app, runtime::Receiver<BeaconMessage> rx);

// "NoOp" or "Http { url: \"…\" }".
std::string beacon_config_debug(const app::BeaconConfig& config);

// The queue after a failed send (the device record already taken off): the 500 oldest records go
// when 1000 or more remain.
void prune_after_failure(BeaconBatch& queue);

// The build's processor name in "os_version": "x86_64", "x86", …
std::string_view build_processor_name() noexcept;

}  // namespace engine::api::beacon
