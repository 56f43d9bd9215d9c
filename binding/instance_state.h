// Per-environment state of the module: one for each JavaScript environment (the main thread and
// every worker) that loaded it, created on first use and finalized with the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "binding/threadsafe_function.h"

namespace binding {

struct ChannelShared;

class InstanceState {
 public:
  // The environment's state, created on first use (a failing status is a fault).
  static InstanceState& of(napi_env env);

  std::uint32_t id() const noexcept { return id_; }
  // Runs release work on the JavaScript thread: rejections of dropped promises, releases of
  // persistent references dropped on other threads. Unreferenced.
  const std::shared_ptr<ThreadsafeFunction>& drop_queue() const noexcept { return drop_queue_; }
  // The channel every js_channel handle is cloned from. Unreferenced.
  const std::shared_ptr<ChannelShared>& channel() const noexcept { return channel_; }

  // Per-environment cells by name, for features that need one (empty unless used). Owned here and
  // dropped with the environment.
  std::map<std::string, std::shared_ptr<void>>& cells() noexcept { return cells_; }

 private:
  InstanceState(std::uint32_t id, std::shared_ptr<ThreadsafeFunction> drop_queue, std::shared_ptr<ChannelShared> channel);
  static void finalize(napi_env env, void* data, void* hint);

  std::uint32_t id_;
  std::shared_ptr<ThreadsafeFunction> drop_queue_;
  std::shared_ptr<ChannelShared> channel_;
  std::map<std::string, std::shared_ptr<void>> cells_;
};

}  // namespace binding
