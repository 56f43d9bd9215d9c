/*
 * Keeps a process-wide chain of fault hooks and runs it before a fault is thrown. The chain is one
 * shared pointer to the newest link, guarded by a mutex. Installing a hook wraps the old head in a
 * new link; a run copies the head under the lock and calls it after unlocking. A hook may
 * therefore install hooks itself, and a link in use stays alive even if another thread replaces
 * the head.
 */
#include "engine/runtime/fault.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>


namespace engine::runtime {
namespace {

// One link of the chain; immutable once made, so a reader can run it without the lock.
struct Link {
  FaultReport report;
};

void write_default_report(const FaultInfo& info) {
  auto text = fmt::format("fault at {}\n", describe_fault(info));
  const char* sw = std::getenv(stack_trace_switch);
  // With the switch unset or "0" the trace is left out; "1" adds it, unless a hook already logged
  // one.
  if (!info.trace_logged && sw != nullptr && std::string_view(sw) != "0" && std::string_view(sw) != "")
    text += "stack backtrace:\n" + capture_stack_trace();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::mutex chain_mutex;
std::shared_ptr<const Link>& chain() {
  // Leaked on purpose: a fault during static destruction still finds its chain.
  static auto* head = new std::shared_ptr<const Link>(std::make_shared<Link>(Link{write_default_report}));
  return *head;
}

std::shared_ptr<const Link> current_chain() {
  std::lock_guard lock(chain_mutex);
  return chain();
}

}  // namespace

std::string describe_fault(const FaultInfo& info) {
  auto out = fmt::format("{}:{}:{}", info.where.file_name(), info.where.line(), info.where.column());
  if (!info.text.empty()) {
    out += '\n';
    out += info.text;
  }
  return out;
}

std::string capture_stack_trace() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return "<stack trace unavailable>\n";
  }
}

void install_fault_hook(FaultHook hook) {
  std::lock_guard lock(chain_mutex);
  auto previous = chain();
  // The closure owns the old link, so every older hook lives as long as this one. Installing A,
  // then B runs B first, and B's `previous` leads to A.
  FaultReport previous_report = [previous](const FaultInfo& info) {
    if (previous && previous->report) previous->report(info);
  };
  chain() = std::make_shared<Link>(Link{[hook = std::move(hook), previous_report](const FaultInfo& info) {
    hook(info, previous_report);
  }});
}

void run_fault_hooks(const FaultInfo& info) noexcept {
  auto head = current_chain();
  try {
    if (head && head->report) head->report(info);
  } catch (...) {
    // A hook must never turn a fault into a crash of its own.
  }
}

FaultHookScope::FaultHookScope(FaultReport base) {
  std::lock_guard lock(chain_mutex);
  saved_ = chain();
  if (!base) base = [](const FaultInfo&) {};
  chain() = std::make_shared<Link>(Link{std::move(base)});
}

// Hooks installed during the scope go with it, so nested scopes must end in reverse order.
FaultHookScope::~FaultHookScope() {
  std::lock_guard lock(chain_mutex);
  chain() = std::static_pointer_cast<const Link>(saved_);
}

}  // namespace engine::runtime

namespace engine {

void fault(std::string text, std::source_location where) {
  // Hooks see a view of `text`, so it is moved into the exception only after they have run.
  runtime::run_fault_hooks(runtime::FaultInfo{text, where});
  throw Fault(std::move(text), where, true);
}

void refuse(std::string text, std::source_location where) { throw Refusal(std::move(text), where); }

}  // namespace engine
