// The portfolio component as the App serves it: the component task (one run at its start and one
// after each props change or run request, never two at once) and the back-end through the
// process-wide shared client.
#pragma once

#include <functional>
#include <memory>

#include "engine-signal/app/app.h"
#include "engine-signal/portfolio/run.h"

namespace engine_signal::portfolio {

// Points an owner's quote subscriptions at its counters; installed by the dual connection.
using RemountHook = std::function<engine::runtime::Task<void>(std::string owner, std::vector<stock::Counter>)>;
void install_remount_hook(RemountHook hook);

// The back-end of runs through the shared client.
std::shared_ptr<RunBackend> shared_client_backend();

// Serves one mounted component until its props cell or its run requests end.
engine::runtime::Task<void> portfolio_component_task(app::ComponentContext ctx, std::shared_ptr<RunBackend> backend);

// Installs the component task and the stock change fan-out into the App. Call it before the
// first App is created (the fan-out starts with the first App); later calls do nothing.
void install_portfolio_component();

}  // namespace engine_signal::portfolio
