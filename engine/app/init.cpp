#include "engine/app/init.h"

#include "engine/app/language.h"
#include "engine/app/services.h"

namespace engine::app {

bool apply_engine_config(const JsConfig& config) {
  set_language(config.language);
  auto facts = platform_facts();
  const bool published = publish_app_info(build_app_info(config, std::move(facts.device), std::move(facts.os)));
  start_beacon(config.beacon);
  set_portfolio_config(config.server_achieves_pl);
  return published;
}

}  // namespace engine::app
