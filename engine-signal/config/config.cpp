/*
 * Both accessors share one lazily created flag behind a lock.
 */
#include "engine-signal/config/config.h"

#include "engine-signal/reactive/poison.h"

namespace engine_signal::config {

namespace {
reactive::Poisonable<bool>& portfolio_config() {
  // Never deleted, so calls during process exit still find it.
  static auto* value = new reactive::Poisonable<bool>(false);
  return *value;
}
}  // namespace

void set_portfolio_config(bool server_achieves_pl) { *portfolio_config().write() = server_achieves_pl; }

bool portfolio_server_achieves_pl() { return *portfolio_config().read(); }

}  // namespace engine_signal::config
