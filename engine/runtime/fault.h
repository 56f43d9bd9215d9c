// Faults: broken invariants (a poisoned lock, a decimal overflow, a bad configuration given by the
// host). `fault` runs the fault hook chain (which logs "panic occurred: …") and throws `Fault`.
// Inside an export a Fault becomes a JavaScript exception; inside a task it rejects the task's
// promise. A Fault never escapes an Asio handler.
//
// The fault hook chain: every hook receives the fault and the hook that was installed before it,
// and decides whether to hand the fault on. The first hook of the process writes the report to
// standard error. Hooks run on the faulting thread, possibly on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine {

class Fault : public std::runtime_error {
 public:
  Fault(std::string text, std::source_location where)
      : std::runtime_error(std::move(text)), where_(where) {}
  // A fault that already went through the fault hook chain (made by `fault`).
  Fault(std::string text, std::source_location where, bool reported)
      : std::runtime_error(std::move(text)), where_(where), reported_(reported) {}
  const std::source_location& where() const noexcept { return where_; }
  // True when the fault hook chain has already seen this fault, so it is not reported twice.
  bool reported() const noexcept { return reported_; }

 private:
  std::source_location where_;
  bool reported_ = false;
};

[[noreturn]] void fault(std::string text, std::source_location where = std::source_location::current());

// A caller's mistake that the engine cannot work with (an argument it refuses): an ordinary
// error for the caller, thrown like a fault (so every catch of `Fault` handles it the same way)
// but no fault of the engine's: no hook runs, nothing reaches the log or standard error.
class Refusal : public Fault {
 public:
  Refusal(std::string text, std::source_location where) : Fault(std::move(text), where, true) {}
};

[[noreturn]] void refuse(std::string text, std::source_location where = std::source_location::current());

}  // namespace engine

namespace engine::runtime {

// What a hook is told about a fault.
struct FaultInfo {
  std::string_view text;  // may be empty
  std::source_location where;
  // Set by a hook that has written the fault with its stack trace to the log: the default report
  // on standard error then leaves the trace out.
  bool trace_logged = false;
};

// "file:line:column", then a line break and the text when the fault carries one.
std::string describe_fault(const FaultInfo& info);

// The stack of the calling thread, one frame a line.
std::string capture_stack_trace();

// The environment switch that adds a stack trace to the default report on standard error (unless
// the log already holds it).
inline constexpr const char* stack_trace_switch = "MARKETCORE_BACKTRACE";

using FaultReport = std::function<void(const FaultInfo&)>;
using FaultHook = std::function<void(const FaultInfo&, const FaultReport& previous)>;

// Puts `hook` in front of the chain; it owns the hook it replaces (given as `previous`).
void install_fault_hook(FaultHook hook);

// Runs the chain for `info`. Never throws: a hook that throws is skipped.
void run_fault_hooks(const FaultInfo& info) noexcept;

// The engine's logging hook lives with the log (engine/log/panic_hook.h).

// Test support: replaces the whole chain for its lifetime and restores the old chain afterwards.
class FaultHookScope {
 public:
  // `base` becomes the first hook of the chain while the scope lives (null: a hook that does
  // nothing, so tests keep standard error quiet).
  explicit FaultHookScope(FaultReport base = nullptr);
  ~FaultHookScope();
  FaultHookScope(const FaultHookScope&) = delete;
  FaultHookScope& operator=(const FaultHookScope&) = delete;

 private:
  std::shared_ptr<const void> saved_;
};

}  // namespace engine::runtime
