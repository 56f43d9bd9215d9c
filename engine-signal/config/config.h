// The process-wide portfolio switch `server_achieves_pl`: false until JavaScript sets it (the
// "portfolio" member of the engine configuration or of the app configuration); the last call
// wins. Components read it each time they derive their settings. A poisoned lock faults
// ("poison").
#pragma once

namespace engine_signal::config {

void set_portfolio_config(bool server_achieves_pl);
bool portfolio_server_achieves_pl();

}  // namespace engine_signal::config
