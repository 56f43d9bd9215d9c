// The engine's logging fault hook: the log sits above the runtime, so the hook that writes a fault
// to the log is installed from here.
#pragma once

namespace engine::log {

// Installs the hook: logs at error level, target "marketcore",
// "panic occurred: {description}: {stack trace}", then hands the fault to the previous hook.
void install_panic_hook();

}  // namespace engine::log
