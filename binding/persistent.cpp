/*
 * Ties a JavaScript reference to the environment that made it: create() records that environment's
 * id and drop queue, get() compares the id, and drop() sends the release through the queue instead
 * of calling Node-API itself.
 */
#include "binding/persistent.h"

#include "binding/instance_state.h"
#include "binding/js.h"
#include "engine/runtime/fault.h"

namespace binding {

Persistent Persistent::create(napi_env env, napi_value value) {
  auto& state = InstanceState::of(env);
  napi_ref ref = nullptr;
  // The count starts at 1 and nothing here raises it, so the one unref in drop() brings it to 0
  // and the reference is deleted.
  MC_NAPI_CHECK(NAPI(create_reference)(env, value, 1, &ref));
  return Persistent(ref, state.id(), state.drop_queue());
}

Persistent& Persistent::operator=(Persistent&& other) noexcept {
  if (this != &other) {
    drop();
    ref_ = std::exchange(other.ref_, nullptr);
    instance_id_ = other.instance_id_;
    drop_queue_ = std::move(other.drop_queue_);
  }
  return *this;
}

Persistent::~Persistent() { drop(); }

napi_value Persistent::get(napi_env env) const {
  if (!ref_) engine::fault("persistent reference is empty");
  if (InstanceState::of(env).id() != instance_id_) engine::fault("persistent reference used in another environment");
  napi_value value = nullptr;
  MC_NAPI_CHECK(NAPI(get_reference_value)(env, ref_, &value));
  return value;
}

void Persistent::drop() noexcept {
  // Emptying ref_ first means a handle already dropped or moved from queues no second release.
  napi_ref ref = std::exchange(ref_, nullptr);
  if (!ref || !drop_queue_) return;
  try {
    (void)drop_queue_->send([ref](napi_env env) {
      std::uint32_t count = 0;
      MC_NAPI_CHECK(NAPI(reference_unref)(env, ref, &count));
      if (count == 0) MC_NAPI_CHECK(NAPI(delete_reference)(env, ref));
    });
  } catch (...) {
  }
}

}  // namespace binding
