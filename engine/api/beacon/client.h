// The telemetry handle. Every part of the engine talks to the telemetry worker (worker.h) only
// through a `BeaconClient`: a cheap, copyable handle on the sending end of a bounded channel
// (channel_impl.h).
//
//   global_beacon_client().submit(BeaconType::Request, record_json);   // result ignored
//
// A send never waits; when the worker is gone (or was never started) it hands the message back as
// the error, and every sender ignores it: telemetry never fails or slows a caller. Copies share one
// sender; the channel closes when the last copy is released, and the worker then flushes and ends.
//
// On an event loop's thread, inside a turn of its polled context (runtime/polled_context.h), a send
// succeeds at once and the message is handed over when the turn ends, with every other message
// that thread sent in the turn, in order; one the channel refuses then is dropped as a sender would
// drop it. A turn that sent nothing but records wakes the worker only when enough of them wait to
// fill a batch; otherwise the worker takes them at its next wake-up (its flush tick, any other
// message, the channel's close), before anything sent after them.
//
// The process-wide handle starts as a dead client (its channel refuses everything), so telemetry
// sent before `initEngine` is dropped. `initEngine` starts a worker and swaps in its client
// (`start_beacon_worker`); holders of an earlier client keep reaching the earlier worker.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/app/js_config.h"

namespace engine::api::beacon {

// The "type" of a queued record.
enum class BeaconType : std::uint8_t {
  Device = 0,   // the device record that heads each batch (made by the worker)
  Engine = 1,   // engine events (certificate pinning)
  Request = 2,  // request records and WebSocket connection statistics
};

struct BeaconRotate {
  friend bool operator==(const BeaconRotate&, const BeaconRotate&) = default;
};
struct BeaconUpdateInfo {
  std::map<std::string, std::string> info;  // an empty value removes the key
  friend bool operator==(const BeaconUpdateInfo&, const BeaconUpdateInfo&) = default;
};
struct BeaconSubmit {
  BeaconType type = BeaconType::Request;
  std::string data;  // one complete JSON value, as a rule an object
  // Set when an event loop's turn handed the record over (adjusted clock, milliseconds since the
  // epoch): the worker may take it much later and stamps it with this time instead of its own.
  // Not part of what the record is: equality looks at the type and the data only.
  std::optional<std::int64_t> handed_over_ms{};
  friend bool operator==(const BeaconSubmit& a, const BeaconSubmit& b) { return a.type == b.type && a.data == b.data; }
};
using BeaconMessage = std::variant<BeaconRotate, BeaconUpdateInfo, BeaconSubmit>;

// The failed send: the message, handed back.
using BeaconSendResult = std::expected<void, BeaconMessage>;

namespace detail {
struct BeaconChannel;
}

class BeaconClient {
 public:
  // A client whose channel is closed from the start: every send comes back.
  static BeaconClient dead();

  BeaconSendResult send(BeaconMessage message) const;
  BeaconSendResult submit(BeaconType type, std::string data) const;
  BeaconSendResult update_info(std::map<std::string, std::string> info) const;
  BeaconSendResult rotate() const;

  // "BeaconClient { tx: … }"
  std::string debug() const;

  bool same_channel(const BeaconClient& other) const noexcept { return channel_ == other.channel_; }

 private:
  friend struct BeaconChannelAccess;
  explicit BeaconClient(std::shared_ptr<detail::BeaconChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::BeaconChannel> channel_;
};

// The sends under the names the rest of the engine knows them by: `UpdateInfo` and `Rotate`.
BeaconSendResult channel_send_message(const BeaconClient& client, std::map<std::string, std::string> info);
BeaconSendResult channel_send_rotate(const BeaconClient& client);
// `channel_send_rotate` under the name the rest of the engine's documents give it.
inline BeaconSendResult channel_send_message_2(const BeaconClient& client) { return channel_send_rotate(client); }

// Makes sure the process-wide handle exists (the dead client on first use).
void init_beacon_global();
// The current client of the process-wide handle (a copy: keep it for the duration of a send).
BeaconClient global_beacon_client();
// Swaps `client` in as the process-wide client; returns the one it replaces.
BeaconClient replace_global_beacon_client(BeaconClient client);

// What `initEngine` runs once `AppInfo` is published: a new channel, the worker started on the
// engine runtime with the configuration and the application description, its client swapped in.
void start_beacon_worker(const app::BeaconConfig& config);

// Installs the telemetry hooks of the engine core and the server clock (`start_beacon`, the clock
// ping's address update). The module's host calls it once at load.
void install_beacon_services() noexcept;

}  // namespace engine::api::beacon
