#include "engine/integrations/crash_reports.h"

#include <atomic>
#include <mutex>

#include "engine/app/app_info.h"
#include "engine/config/build_settings.h"
#include "engine/integrations/system_context.h"
#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/spawn.h"

namespace engine::integrations {
namespace {

constexpr std::string_view target = "engine::integrations";

std::mutex client_mutex;
std::shared_ptr<CrashClient>& client_slot() {
  // Leaked on purpose: a fault during static destruction must not find a destroyed slot.
  static auto* slot = new std::shared_ptr<CrashClient>();
  return *slot;
}

// Set while this thread captures a report, so a fault raised by the capture itself is handed on
// without being reported again.
thread_local bool capturing = false;

void report_fault(const engine::runtime::FaultInfo& info) {
  if (capturing) return;
  capturing = true;
  try {
    CrashEvent event;
    event.level = CrashLevel::fatal;
    event.message = engine::runtime::describe_fault(info);
    // Leave out the frames of this hook and of the chain that called it.
    event.exception = CrashException{"fault", std::string(info.text), "fault_hook", false, capture_stack_frames(2)};
    capture_crash_event(std::move(event));
  } catch (...) {
  }
  capturing = false;
}

void install_fault_integration_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    engine::runtime::install_fault_hook(
        [](const engine::runtime::FaultInfo& info, const engine::runtime::FaultReport& previous) {
          report_fault(info);
          previous(info);
        });
  });
}

}  // namespace

CrashScope& crash_scope() noexcept {
  static auto* scope = new CrashScope();
  return *scope;
}

void bind_crash_client(std::shared_ptr<CrashClient> client) {
  install_fault_integration_once();
  std::shared_ptr<CrashClient> replaced;
  {
    std::lock_guard lock(client_mutex);
    replaced = std::exchange(client_slot(), std::move(client));
  }
  // `replaced` dies here, outside the lock: it waits for its transport thread.
}

std::shared_ptr<CrashClient> bound_crash_client() {
  std::lock_guard lock(client_mutex);
  return client_slot();
}

std::optional<std::string> capture_crash_event(CrashEvent event) {
  auto client = bound_crash_client();
  if (!client) return std::nullopt;
  return client->capture(std::move(event), crash_scope());
}

CrashClientOptions engine_crash_client_options(const CrashEndpoint& endpoint) {
  const auto& info = engine::app::app_info();
  CrashClientOptions options;
  options.endpoint = endpoint;
  options.release = std::string(engine::app::engine_name_version_init());
  options.environment = std::string(engine::app::env_name(info.env));
  if (info.device) options.server_name = info.device->id;
  options.before_send = crash_report_gate;
  return options;
}

void init_crash_reports(CrashTransportFactory& factory, std::string_view endpoint_text) {
  const auto kind = engine::app::app_kind();
  auto endpoint = parse_crash_endpoint(endpoint_text);
  if (!endpoint) engine::fault("invalid crash report endpoint: " + endpoint.error());
  auto options = engine_crash_client_options(*endpoint);
  bind_crash_client(std::make_shared<CrashClient>(std::move(options), factory.make_transport(*endpoint)));
  crash_scope().set_tag(std::string(app_tag), std::string(engine::app::edition_kind_name(kind)));
  LOG_DEBUG(target, "crash reports enabled");
}

void init_crash_reports(CrashTransportFactory& factory) {
  const auto endpoint = engine::config::build_setting(crash_report_endpoint_setting);
  if (!endpoint) engine::fault("invalid crash report endpoint: not set");
  init_crash_reports(factory, *endpoint);
}

namespace {

engine::runtime::Task<void> start_crash_reports_task(std::shared_ptr<CrashTransportFactory> factory) {
  // Binding a new client lets the replaced one finish its report in flight, which may take that
  // report's full time limit: the wait belongs on the blocking pool, never on a runtime worker
  // that the report's own request may need.
  auto init = [factory] { init_crash_reports(*factory); };
  co_await engine::runtime::spawn_blocking(std::move(init));
}

}  // namespace

void crash_report_task(std::shared_ptr<CrashTransportFactory> factory) {
  engine::runtime::spawn(start_crash_reports_task(std::move(factory))).detach();
}

void set_crash_report_user(std::string uuid) { crash_scope().set_tag(std::string(user_tag), std::move(uuid)); }

void clear_crash_report_user() { crash_scope().remove_tag(user_tag); }

}  // namespace engine::integrations
