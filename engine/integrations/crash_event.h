// A crash report: what happened (a fault with its stack, or a message), where it happened (the
// loaded modules, the operating system, the device, the runtime), and what led up to it (the
// breadcrumbs of the process-wide scope), plus the client's release, environment and tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engine::integrations {

using WallTime = std::chrono::system_clock::time_point;

enum class CrashLevel : std::uint8_t { debug, info, warning, error, fatal };

struct Breadcrumb {
  WallTime timestamp{};
  std::string category;
  std::string message;
  CrashLevel level = CrashLevel::info;
};

struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;  // demangled symbol, or empty when unknown
  std::string module;    // path of the module holding `address`, or empty
};

// One file mapped into the process, with the address range its mappings span.
struct LoadedModule {
  std::string path;
  std::uintptr_t start = 0;
  std::uintptr_t size = 0;
};

struct CrashException {
  std::string type;   // "fault"
  std::string value;  // the fault's text
  std::string mechanism;  // how it was caught: "fault_hook"
  bool handled = false;
  std::vector<StackFrame> frames;  // outermost caller first, the faulting frame last
};

struct OsContext {
  std::string name;            // "Debian GNU/Linux", "Windows", "macOS"
  std::string version;         // "12"
  std::string kernel_version;  // "6.1.0-18-amd64"
};

struct DeviceContext {
  std::string arch;  // "x86_64"
  std::uint32_t processor_count = 0;
  std::uint64_t memory_size = 0;  // bytes, 0 when unknown
};

struct RuntimeContext {
  std::string name;     // the compiler that built the engine
  std::string version;
};

struct SystemContext {
  OsContext os;
  DeviceContext device;
  RuntimeContext runtime;
};

struct CrashEvent {
  std::string event_id;  // 32 lower-case hexadecimal digits
  WallTime timestamp{};
  CrashLevel level = CrashLevel::error;
  std::string message;
  std::optional<CrashException> exception;

  // Filled in by the client when it captures the event.
  std::string release;
  std::string environment;
  std::optional<std::string> server_name;
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
  SystemContext contexts;
  std::vector<LoadedModule> modules;
};

// "debug", "info", "warning", "error", "fatal".
const char* crash_level_name(CrashLevel level) noexcept;

// A fresh random event id (a version-4 UUID's 32 hexadecimal digits, no hyphens).
std::string new_event_id();

// The event as one compact JSON object.
std::string event_json(const CrashEvent& event);

}  // namespace engine::integrations
