/*
 * Creates promises and settles each through a move-only handle, where resolve, reject and drop all
 * take the deferred out by exchange, so a handle gives its deferred away once.
 */
#include "binding/promise.h"

#include "binding/instance_state.h"
#include "binding/js.h"
#include "engine/helper/tls/stage_probe.h"

namespace binding {

std::pair<napi_value, Deferred> js_promise(napi_env env) {
  auto& state = InstanceState::of(env);
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  MC_NAPI_CHECK(NAPI(create_promise)(env, &deferred, &promise));
  return {promise, Deferred(deferred, state.drop_queue())};
}

Deferred& Deferred::operator=(Deferred&& other) noexcept {
  if (this != &other) {
    // The overwritten handle may still be unsettled, so its rejection is queued before the new
    // deferred moves in.
    drop();
    deferred_ = std::exchange(other.deferred_, nullptr);
    drop_queue_ = std::move(other.drop_queue_);
  }
  return *this;
}

Deferred::~Deferred() { drop(); }

void Deferred::resolve(napi_env env, napi_value value) && {
  // The exchange empties deferred_ before the status is checked, so if a failing status faults,
  // the destructor finds null and queues no second settle.
  MC_NAPI_CHECK(NAPI(resolve_deferred)(env, std::exchange(deferred_, nullptr), value));
  MC_STAGE_SETTLED();
}

void Deferred::reject(napi_env env, napi_value value) && {
  MC_NAPI_CHECK(NAPI(reject_deferred)(env, std::exchange(deferred_, nullptr), value));
  MC_STAGE_SETTLED();
}

void Deferred::drop() noexcept {
  napi_deferred deferred = std::exchange(deferred_, nullptr);
  if (!deferred || !drop_queue_) return;
  try {
    // A closing queue means the environment is going: the promise stays pending with it.
    (void)drop_queue_->send([deferred](napi_env env) {
      MC_NAPI_CHECK(NAPI(reject_deferred)(env, deferred, js_new_error(env, dropped_promise_text)));
    });
  } catch (...) {
  }
}

}  // namespace binding
