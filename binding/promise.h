// Promises and their settle handles.
//
// Drop rule: a Deferred dropped unsettled, on any thread, queues its rejection on the
// environment's drop queue; on the JavaScript thread the promise is rejected with an Error carrying
// `dropped_promise_text`. When the environment is already closing the promise stays pending. So a
// promise an export returns settles exactly once while its environment lives: by its task's
// closure, or by this rule when the task faults, is cancelled or cannot reach the JavaScript thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "binding/threadsafe_function.h"

namespace binding {

inline constexpr std::string_view dropped_promise_text = "the settle handle of a promise was dropped without settling it";

class Deferred {
 public:
  Deferred(napi_deferred deferred, std::shared_ptr<ThreadsafeFunction> drop_queue) noexcept
      : deferred_(deferred), drop_queue_(std::move(drop_queue)) {}
  Deferred(Deferred&& other) noexcept
      : deferred_(std::exchange(other.deferred_, nullptr)), drop_queue_(std::move(other.drop_queue_)) {}
  Deferred& operator=(Deferred&& other) noexcept;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred();

  // JavaScript thread; consume the handle. A failing status is a fault.
  void resolve(napi_env env, napi_value value) &&;
  void reject(napi_env env, napi_value value) &&;

  bool settled() const noexcept { return deferred_ == nullptr; }

 private:
  void drop() noexcept;

  napi_deferred deferred_;
  std::shared_ptr<ThreadsafeFunction> drop_queue_;
};

// JavaScript thread: a new promise and its settle handle. A failing status is a fault.
std::pair<napi_value, Deferred> js_promise(napi_env env);

}  // namespace binding

namespace binding {

// JavaScript thread: resolves with the JSON text `ok` writes from the value, or rejects with the
// JSON text `fail` writes from the error. A writer that throws is a fault (the handle is then
// dropped and the drop rule settles the promise).
template <class T, class E, class WriteOk, class WriteError>
void settle_result(napi_env env, Deferred deferred, const std::expected<T, E>& result, WriteOk&& ok, WriteError&& fail);

}  // namespace binding

#include "binding/js.h"

template <class T, class E, class WriteOk, class WriteError>
void binding::settle_result(napi_env env, Deferred deferred, const std::expected<T, E>& result, WriteOk&& ok,
                            WriteError&& fail) {
  if (result) {
    std::string text = ok(*result);
    std::move(deferred).resolve(env, js_new_string(env, text));
  } else {
    std::string text = fail(result.error());
    std::move(deferred).reject(env, js_new_string(env, text));
  }
}
