// The engine's transport for crash reports: each client gets a transport client of its own, built
// like every engine client from the default TLS options (no explicit proxy, no pins), so reports
// travel through the engine's resolver, the system proxies and the operating system's certificate
// check.
//
// The crash-report client calls `send` on its own transport thread, one envelope at a time. The
// request runs as a task on the engine runtime; the transport thread waits for its outcome, at
// most `time_limit` of the engine clock (the request is abandoned then). The wait never happens on
// a runtime worker, so it cannot hold up the task it waits for. A report that fails or times out is
// dropped with one debug line naming the status or the failure, never the endpoint's key.
//
//   crash_report_task(std::make_shared<HttpCrashTransportFactory>());
#pragma once

#include <chrono>
#include <memory>

#include "engine/integrations/crash_transport.h"

namespace engine::integrations {

// How long one report may take before it is given up.
inline constexpr std::chrono::seconds crash_send_time_limit{30};

class HttpCrashTransportFactory final : public CrashTransportFactory {
 public:
  explicit HttpCrashTransportFactory(std::chrono::milliseconds time_limit = crash_send_time_limit)
      : time_limit_(time_limit) {}

  // Builds the transport client with the transport hooks installed at this moment.
  std::unique_ptr<CrashTransport> make_transport(const CrashEndpoint& endpoint) override;

 private:
  std::chrono::milliseconds time_limit_;
};

// What `initEngine` starts when the configuration enables crash reports: `crash_report_task` with
// the engine's transport factory. Returns at once.
void start_crash_reports();

}  // namespace engine::integrations
