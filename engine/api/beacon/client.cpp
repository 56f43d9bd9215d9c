#include "engine/api/beacon/client.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/record_buffers.h"
#include "engine/api/beacon/worker.h"
#include "engine/api/clock/clock.h"
#include "engine/app/app_info.h"
#include "engine/app/services.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"

namespace engine::api::beacon {

namespace {

using ClientPtr = std::shared_ptr<const BeaconClient>;

// Made on first use and never destroyed (no static destructors at exit).
std::atomic<ClientPtr>& global_slot() {
  static auto* slot = new std::atomic<ClientPtr>(std::make_shared<const BeaconClient>(BeaconClient::dead()));
  return *slot;
}

// Messages sent during a turn of a polled context (an event loop's thread, one record per request
// there), held until the turn ends and then handed over in one go per channel. Runs of consecutive
// messages to the same channel, in the order they were sent. A run of records alone is handed over
// quietly: the worker only queues records until its next flush, so it takes them when it next wakes
// (its flush tick, a message that needs it now, or enough records waiting to make a batch), and the
// loop's thread pays no wake-up of another thread per turn. A run with anything else in it wakes
// the worker, which then takes the quiet records before it, in order.
struct DeferredRun {
  std::shared_ptr<detail::BeaconChannel> channel;
  std::vector<BeaconMessage> messages;
  bool urgent = false;
};
thread_local std::vector<DeferredRun> deferred_runs;
// The message lists of handed-over runs, emptied, for the next turns' runs: a turn costs no
// allocation once the lists have grown to what a turn sends.
thread_local std::vector<std::vector<BeaconMessage>> spare_message_lists;
constexpr std::size_t spare_message_list_limit = 4;

std::int64_t adjusted_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::adjusted_now()).count();
}

void hand_over_deferred() noexcept {
  std::vector<DeferredRun> runs;
  runs.swap(deferred_runs);
  // A quiet record may wait in the channel up to a flush period: it carries the time it was handed
  // over, which is when the worker would have taken it had it been woken for it.
  const std::int64_t handed_over_ms = adjusted_millis_now();
  for (auto& run : runs) {
    for (auto& message : run.messages)
      if (auto* submit = std::get_if<BeaconSubmit>(&message)) submit->handed_over_ms = handed_over_ms;
    // What finds the channel full or closed is dropped, as every sender drops a message handed back.
    auto& tx = run.channel->tx;
    const std::size_t queued = run.urgent ? tx.try_send_each(run.messages.begin(), run.messages.end())
                                          : tx.try_send_each_quietly(run.messages.begin(), run.messages.end());
    // A dropped record's text is kept for this thread's next records.
    for (auto it = run.messages.begin() + static_cast<std::ptrdiff_t>(queued); it != run.messages.end(); ++it)
      if (auto* submit = std::get_if<BeaconSubmit>(&*it)) give_back_record_buffer(std::move(submit->data));
    run.messages.clear();
    run.channel.reset();
    if (spare_message_lists.size() < spare_message_list_limit) spare_message_lists.push_back(std::move(run.messages));
  }
  runs.clear();
  if (deferred_runs.empty()) deferred_runs.swap(runs);  // keeps the capacity for the next turn
}

void defer(const std::shared_ptr<detail::BeaconChannel>& channel, BeaconMessage message) {
  if (deferred_runs.empty()) runtime::PolledContext::at_turn_end(&hand_over_deferred);
  if (deferred_runs.empty() || deferred_runs.back().channel != channel) {
    deferred_runs.push_back(DeferredRun{channel, {}});
    if (!spare_message_lists.empty()) {
      deferred_runs.back().messages = std::move(spare_message_lists.back());
      spare_message_lists.pop_back();
    }
  }
  auto& run = deferred_runs.back();
  if (!std::holds_alternative<BeaconSubmit>(message)) run.urgent = true;
  run.messages.push_back(std::move(message));
}

}  // namespace

BeaconClient BeaconClient::dead() {
  auto [client, rx] = new_beacon_channel();
  return client;  // the receiver goes here: the channel is closed from the start
}

BeaconSendResult BeaconClient::send(BeaconMessage message) const {
  if (runtime::PolledContext::in_turn()) {
    defer(channel_, std::move(message));
    return {};
  }
  auto sent = channel_->tx.try_send(std::move(message));
  if (!sent) return std::unexpected(std::move(sent.error().value));
  return {};
}

BeaconSendResult BeaconClient::submit(BeaconType type, std::string data) const {
  return send(BeaconSubmit{type, std::move(data)});
}

BeaconSendResult BeaconClient::update_info(std::map<std::string, std::string> info) const {
  return send(BeaconUpdateInfo{std::move(info)});
}

BeaconSendResult BeaconClient::rotate() const { return send(BeaconRotate{}); }

std::string BeaconClient::debug() const {
  return fmt::format("BeaconClient {{ tx: UnboundedSender {{ closed: {} }} }}", channel_->tx.is_closed());
}

BeaconSendResult channel_send_message(const BeaconClient& client, std::map<std::string, std::string> info) {
  return client.update_info(std::move(info));
}

BeaconSendResult channel_send_rotate(const BeaconClient& client) { return client.rotate(); }

void init_beacon_global() { (void)global_slot(); }

BeaconClient global_beacon_client() { return *global_slot().load(std::memory_order_acquire); }

BeaconClient replace_global_beacon_client(BeaconClient client) {
  auto previous = global_slot().exchange(std::make_shared<const BeaconClient>(std::move(client)), std::memory_order_acq_rel);
  return *previous;
}

void start_beacon_worker(const app::BeaconConfig& config) {
  auto [client, rx] = new_beacon_channel();
  runtime::spawn(beacon_worker(config, app::app_info(), std::move(rx))).detach();
  (void)replace_global_beacon_client(std::move(client));
}

void install_beacon_services() noexcept {
  app::install_start_beacon(&start_beacon_worker);
  clock::install_info_update([](const std::map<std::string, std::string>& info) {
    (void)global_beacon_client().update_info(info);
  });
}

}  // namespace engine::api::beacon
