// The crash-report client: completes each event with the client's settings, the scope (tags and
// breadcrumbs) and the process's context, lets the before-send hook decide, and hands the envelope
// to its transport on a thread of its own, so the capturing thread never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/integrations/crash_event.h"
#include "engine/integrations/crash_transport.h"

namespace engine::integrations {

// Tags and breadcrumbs attached to every report. Thread-safe.
class CrashScope {
 public:
  static constexpr std::size_t breadcrumb_limit = 100;

  void set_tag(std::string key, std::string value);
  void remove_tag(std::string_view key);
  // Keeps the newest `breadcrumb_limit` breadcrumbs.
  void add_breadcrumb(Breadcrumb breadcrumb);
  void clear();

  std::map<std::string, std::string> tags() const;
  std::vector<Breadcrumb> breadcrumbs() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
};

// Returns the event to send (possibly changed), or nothing to drop it.
using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;

struct CrashClientOptions {
  CrashEndpoint endpoint;
  std::string release;
  std::string environment;
  std::optional<std::string> server_name;
  BeforeSend before_send;               // none: every event goes
  std::size_t max_breadcrumbs = CrashScope::breadcrumb_limit;
  std::size_t queue_limit = 30;         // envelopes waiting for the transport; more are dropped
};

class CrashClient {
 public:
  // Starts the transport thread.
  CrashClient(CrashClientOptions options, std::unique_ptr<CrashTransport> transport);
  // Hands what is queued to the transport, then stops the thread.
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Completes `event` (id and time when missing, release, environment, server name, the scope's
  // tags and newest breadcrumbs, contexts, modules), runs the before-send hook and queues the
  // envelope. Returns the event id when the event was queued. Never throws.
  std::optional<std::string> capture(CrashEvent event, const CrashScope& scope) noexcept;

  // Waits until every queued envelope has been handed to the transport; false on time-out.
  bool flush(std::chrono::milliseconds timeout);

  const CrashClientOptions& options() const noexcept { return options_; }

 private:
  void run();

  CrashClientOptions options_;
  std::unique_ptr<CrashTransport> transport_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<CrashEnvelope> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engine::integrations
