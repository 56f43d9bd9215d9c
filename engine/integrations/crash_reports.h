// Crash reporting for the process: the bound client, the process-wide scope, and the fault
// integration that reports every fault and then hands it on to the fault hook installed before it
// (the binding's hook that logs "panic occurred: …"), so logging and exceptions stay as they were.
//
// Off until `initEngine` asks for it (`enable_sentry`): then `crash_report_task` runs
// `init_crash_reports` on the engine runtime. A later start binds a new client in place of the old
// one; the scope and the gate's counts stay, so the limits hold for the whole process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/integrations/crash_client.h"
#include "engine/integrations/crash_report_gate.h"
#include "engine/integrations/crash_transport.h"

namespace engine::integrations {

// The name of the build setting that holds the collector's endpoint.
inline constexpr std::string_view crash_report_endpoint_setting = "crash_report_endpoint";

// The tags of every report.
inline constexpr std::string_view app_tag = "app";
inline constexpr std::string_view user_tag = "uuid";

// The process-wide scope.
CrashScope& crash_scope() noexcept;

// Makes `client` the process's client (nullptr unbinds) and installs the fault integration on the
// first call. The replaced client finishes handing its queued reports to its transport.
void bind_crash_client(std::shared_ptr<CrashClient> client);
std::shared_ptr<CrashClient> bound_crash_client();

// Captures `event` through the bound client with the process-wide scope. Nothing when no client
// is bound or the event was dropped; else the event id.
std::optional<std::string> capture_crash_event(CrashEvent event);

// The client settings of the engine: the endpoint, the release "engine@0.11.12", the
// environment of the application, the device id as server name when the device facts are
// present, the gate as before-send hook. Reads the published `AppInfo`.
CrashClientOptions engine_crash_client_options(const CrashEndpoint& endpoint);

// Sets the client up: reads the application's kind, environment and device id, parses the
// endpoint setting (a malformed or missing one is a fault), binds a new client whose transport
// the factory makes, and sets the scope tag "app" to the edition text of the kind.
void init_crash_reports(CrashTransportFactory& factory);
// The same with the endpoint given instead of read from the build settings.
void init_crash_reports(CrashTransportFactory& factory, std::string_view endpoint_text);

// What `initEngine` starts when `enable_sentry` is true: `init_crash_reports` as a task on the
// engine runtime, not waited for. It runs on the runtime's blocking pool, since replacing a client
// waits for the old one's report in flight. A fault there leaves crash reporting off.
void crash_report_task(std::shared_ptr<CrashTransportFactory> factory);

// The "uuid" tag: set once the logged-in member is loaded, removed at logout.
void set_crash_report_user(std::string uuid);
void clear_crash_report_user();

}  // namespace engine::integrations
