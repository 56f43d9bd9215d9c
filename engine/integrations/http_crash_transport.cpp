#include "engine/integrations/http_crash_transport.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/api/proxy/proxy.h"
#include "engine/helper/tls/transport.h"
#include "engine/integrations/crash_reports.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"

namespace engine::integrations {
namespace {

namespace tls = engine::helper::tls;
namespace rt = engine::runtime;

constexpr std::string_view target = "engine::integrations";

// What the runtime task hands back to the waiting transport thread.
struct SendOutcome {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::uint16_t> status;  // the collector's answer
  std::string failure;                  // why there is none
};

void settle(SendOutcome& outcome, std::optional<std::uint16_t> status, std::string failure) {
  {
    std::lock_guard lock(outcome.mutex);
    outcome.status = status;
    outcome.failure = std::move(failure);
    outcome.done = true;
  }
  outcome.finished.notify_all();
}

rt::Task<void> post_report(tls::TransportClientPtr client, tls::Request request, rt::Duration limit,
                           std::shared_ptr<SendOutcome> outcome) {
  std::optional<std::uint16_t> status;
  std::string failure;
  try {
    auto answer = co_await rt::timeout(limit, client->execute(std::move(request)));
    if (!answer) failure = "timed out";
    else if (!*answer) failure = answer->error().text;
    else status = (*answer)->status;
  } catch (...) {
    // Aborted by the waiting side, or the transfer broke down: either way the report is lost.
    failure = "abandoned";
  }
  settle(*outcome, status, std::move(failure));
}

class HttpCrashTransport final : public CrashTransport {
 public:
  HttpCrashTransport(tls::TransportClientPtr client, std::chrono::milliseconds limit)
      : client_(std::move(client)), limit_(limit) {}

  void send(const CrashEnvelope& envelope) override {
    tls::Request request;
    request.method = tls::Method::Post;
    request.url = envelope.url;
    for (const auto& [name, value] : envelope.headers) {
      if (!tls::is_valid_header_name(name) || !tls::is_valid_header_value(value)) {
        LOG_DEBUG(target, "crash report {} dropped: unusable header {}", envelope.event_id, name);
        return;
      }
      request.headers.insert(name, value);
    }
    request.body = envelope.body;

    auto outcome = std::make_shared<SendOutcome>();
    auto task = rt::spawn(post_report(client_, std::move(request), limit_, outcome));

    // The task ends by the engine clock's limit; this real-time bound only keeps a runtime that
    // never runs the task from holding the transport thread for good.
    std::unique_lock lock(outcome->mutex);
    const bool done = outcome->finished.wait_for(lock, limit_ * 2, [&] { return outcome->done; });
    const auto status = outcome->status;
    const auto failure = outcome->failure;
    lock.unlock();
    if (!done) {
      task.abort();
      LOG_DEBUG(target, "crash report {} not sent: no outcome in time", envelope.event_id);
      return;
    }
    if (!status) {
      LOG_DEBUG(target, "crash report {} not sent: {}", envelope.event_id, failure);
    } else if (*status < 200 || *status > 299) {
      LOG_DEBUG(target, "crash report {} not accepted: status {}", envelope.event_id, *status);
    }
  }

 private:
  tls::TransportClientPtr client_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<CrashTransport> HttpCrashTransportFactory::make_transport(const CrashEndpoint&) {
  // Default options: no explicit proxy and no pins, so the installed hooks give the engine's
  // resolver and the system proxies (detected and logged here), and the trust store alone checks
  // the collector. The client's own time limit ends a transfer even while the engine clock stands
  // still.
  const auto limit = time_limit_;
  auto client = api::proxy::detect_system_proxy(tls::ClientTlsOptions{}, [limit](tls::TransportBuilder& b) { b.total_timeout(limit); });
  return std::make_unique<HttpCrashTransport>(std::move(client), time_limit_);
}

void start_crash_reports() { crash_report_task(std::make_shared<HttpCrashTransportFactory>()); }

}  // namespace engine::integrations
