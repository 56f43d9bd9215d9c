#include "binding/lib.h"

#include "binding/http_js.h"
#include "engine-native/system_info/system_info.h"
#include "engine/app/app_info.h"
#include "engine/app/init.h"
#include "engine/app/js_config.h"
#include "engine/app/language.h"
#include "engine/app/services.h"
#include "engine/api/beacon/client.h"
#include "engine/api/request/key.h"
#include "engine/api/transport_hooks/transport_hooks.h"
#include "engine/components/quote/api/config/quote_app/quote_app.h"
#include "engine/integrations/http_crash_transport.h"
#include "engine/log/logger.h"
#include "engine/runtime/fault.h"
#include "engine/whitelabel/white_label.h"

namespace binding {

namespace {

engine::app::PlatformFacts native_platform_facts() {
  auto& info = engine_native::system_info::current_system_info();
  engine::app::PlatformFacts facts;
  facts.device.id = info.device_id();
  facts.device.name = info.device_name();
  facts.device.model = info.device_model();
  facts.os.name = info.platform_name();
  facts.os.version = info.system_version();
  return facts;
}

}  // namespace

void install_native_platform_facts() noexcept {
  engine::app::install_platform_facts(&native_platform_facts);
  // The white-label editions that an "app_id" may name.
  engine::app::install_edition_lookup(&engine::whitelabel::match_edition);
  // Telemetry start and the server clock's address updates are hooked in at load as well.
  engine::api::beacon::install_beacon_services();
  // The built-in API keys by application kind and environment, for the signing layer.
  engine::api::request::install_api_key_lookup();
  // The pinning check reports to telemetry.
  engine::api::transport_hooks::install_pinning_telemetry();
  // Every transport client built from now on resolves through the engine's resolver, follows the
  // system proxies and checks pinned certificates.
  engine::api::transport_hooks::install_engine_transport_hooks();
  // The first `httpNew` starts the quote configuration fetch, detached, once the shared client is
  // in place.
  install_quote_config_start(&engine::components::quote::api::config::quote_app::quote_config_task);
}

napi_value init_engine(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto config = engine::app::read_js_config(text);
  if (!config) return js_throw_error(cx.env(), "invalid engine config: " + config.error());

  cx.ensure_runtime();
  // Language, device facts, the application description (published by the first call only),
  // telemetry and the portfolio flag, in that order.
  engine::app::apply_engine_config(*config);
  // Crash reporting starts in the background; a bad endpoint faults that task only.
  if (config->enable_sentry) engine::integrations::start_crash_reports();
  return js_undefined(cx.env());
}

napi_value init_logger(CallContext& cx) {
  bool verbose = false;
  if (napi_value flag = cx.argument(0); flag && js_typeof(cx.env(), flag) == napi_boolean)
    MC_NAPI_CHECK(NAPI(get_value_bool)(cx.env(), flag, &verbose));
  auto folder = engine::log::default_log_folder(engine::app::app_name());
  if (!folder) engine::fault("fail to locate the log folder");
  engine::log::install_logger(verbose, *folder);
  return js_undefined(cx.env());
}

napi_value set_config(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto config = engine::app::read_app_config(text);
  if (!config) return js_throw_error(cx.env(), "invalid app config: " + config.error());
  engine::app::set_portfolio_config(config->portfolio.server_achieves_pl);
  return js_undefined(cx.env());
}

}  // namespace binding
