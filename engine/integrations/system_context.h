// What a crash report says about the process: the stack of the faulting thread, the modules mapped
// into the process and the operating-system, device and runtime facts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/integrations/crash_event.h"

namespace engine::integrations {

// The calling thread's stack, outermost caller first, without the `skip` innermost frames (the
// capturing code itself).
std::vector<StackFrame> capture_stack_frames(std::size_t skip = 0);

// Modules from the text of /proc/self/maps: every mapped file (paths beginning with "/"), with the
// range from its lowest start to its highest end, in order of first appearance.
std::vector<LoadedModule> parse_proc_maps(std::string_view maps);

// The process's modules now (empty when /proc/self/maps cannot be read).
std::vector<LoadedModule> loaded_modules();

// The operating-system, device and runtime facts; read once per process.
const SystemContext& system_context();

}  // namespace engine::integrations
