// A JavaScript value kept beyond one call (the callback given to wsClient, for example). Dropping
// it on any thread queues the release on the environment's drop queue; reading it is allowed only
// on the JavaScript thread of the environment that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "binding/threadsafe_function.h"

namespace binding {

class Persistent {
 public:
  // JavaScript thread: holds `value` with one strong reference. A failing status is a fault.
  static Persistent create(napi_env env, napi_value value);

  Persistent(Persistent&& other) noexcept
      : ref_(std::exchange(other.ref_, nullptr)), instance_id_(other.instance_id_), drop_queue_(std::move(other.drop_queue_)) {}
  Persistent& operator=(Persistent&& other) noexcept;
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;
  ~Persistent();

  // The value; reading it from another environment is a fault.
  napi_value get(napi_env env) const;

 private:
  Persistent(napi_ref ref, std::uint32_t instance_id, std::shared_ptr<ThreadsafeFunction> drop_queue) noexcept
      : ref_(ref), instance_id_(instance_id), drop_queue_(std::move(drop_queue)) {}
  void drop() noexcept;

  napi_ref ref_;
  std::uint32_t instance_id_;
  std::shared_ptr<ThreadsafeFunction> drop_queue_;
};

}  // namespace binding
