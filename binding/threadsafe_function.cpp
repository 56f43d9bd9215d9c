#include "binding/threadsafe_function.h"

#include <exception>
#include <optional>
#include <string>

#include "binding/js.h"
#include "engine/runtime/fault.h"

namespace binding {

std::shared_ptr<ThreadsafeFunction> ThreadsafeFunction::create(napi_env env) {
  auto core = std::make_shared<ThreadsafeFunction>();
  napi_value name = js_new_string(env, "lumo threadsafe function");
  // The host's finalizer keeps the core alive until the host is done with the function.
  auto* finalizer_ref = new std::shared_ptr<ThreadsafeFunction>(core);
  napi_status status = NAPI(create_threadsafe_function)(env, nullptr, nullptr, name, 0, 1, finalizer_ref,
                                                        &ThreadsafeFunction::finalize, core.get(),
                                                        &ThreadsafeFunction::call_js, &core->function_);
  if (status != napi_ok) {
    delete finalizer_ref;
    check_status(status, "napi_create_threadsafe_function");
  }
  core->self_ = core;
  // Holders share one count; the last one releases the host's function.
  return std::shared_ptr<ThreadsafeFunction>(core.get(), [keep = core](ThreadsafeFunction* f) { f->release(); });
}

// The host call of one batch: runs the batch on the JavaScript thread, or drops it unrun when the
// host drops the call (teardown).
class ThreadsafeFunction::BatchRun {
 public:
  BatchRun(std::shared_ptr<ThreadsafeFunction> core, std::uint64_t id) noexcept : core_(std::move(core)), id_(id) {}
  BatchRun(BatchRun&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
  BatchRun& operator=(BatchRun&&) = delete;
  ~BatchRun() {
    if (core_) core_->drop_batch(id_);
  }
  void operator()(napi_env env) {
    auto core = std::move(core_);
    core->run_batch(env, id_);
  }

 private:
  std::shared_ptr<ThreadsafeFunction> core_;
  std::uint64_t id_;
};

std::expected<void, SendError> ThreadsafeFunction::send(JsClosure closure) {
  {
    std::lock_guard lock(mutex_);
    // Behind a waiting batch: joins it, so it still runs after what was sent before it.
    if (!closing_ && batch_id_ != 0) {
      batch_.push_back(std::move(closure));
      return {};
    }
  }
  return call_host(std::make_unique<JsClosure>(std::move(closure)));
}

bool ThreadsafeFunction::queue_on_host(JsClosure* boxed) {
  if (closing_) return false;
  host_calls_.fetch_add(1, std::memory_order_acq_rel);
  napi_status status = NAPI(call_threadsafe_function)(function_, boxed, napi_tsfn_blocking);
  if (status == napi_ok) return true;
  host_calls_.fetch_sub(1, std::memory_order_acq_rel);
  if (status == napi_closing) closing_ = true;
  return false;
}

std::expected<void, SendError> ThreadsafeFunction::call_host(std::unique_ptr<JsClosure> boxed) {
  {
    std::lock_guard lock(mutex_);
    if (queue_on_host(boxed.get())) {
      boxed.release();
      return {};
    }
  }
  // Dropped outside the lock: the closure may own handles whose drop sends again.
  boxed.reset();
  return std::unexpected(SendError{});
}

std::expected<void, SendError> ThreadsafeFunction::send_batched(JsClosure closure) {
  std::shared_ptr<ThreadsafeFunction> core = self_.lock();
  if (!core) return send(std::move(closure));  // made without `create`: nothing to batch with
  std::unique_ptr<JsClosure> run;
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      if (batch_id_ != 0) {
        batch_.push_back(std::move(closure));
        return {};
      }
      const std::uint64_t id = ++last_batch_id_;
      run = std::make_unique<JsClosure>(BatchRun(std::move(core), id));
      if (queue_on_host(run.get())) {
        run.release();
        batch_id_ = id;
        batch_.push_back(std::move(closure));
        return {};
      }
    }
  }
  // Outside the lock: the refused call's batch was never scheduled (its drop does nothing), and the
  // closure may own handles whose drop sends again.
  run.reset();
  { JsClosure dropped = std::move(closure); }
  return std::unexpected(SendError{});
}

std::vector<JsClosure> ThreadsafeFunction::take_batch(std::uint64_t id) {
  std::vector<JsClosure> batch;
  std::lock_guard lock(mutex_);
  if (batch_id_ != id) return batch;
  batch.swap(batch_);
  // The next batch starts in the storage the last one run left behind.
  batch_.swap(spare_);
  batch_id_ = 0;
  return batch;
}

void ThreadsafeFunction::run_batch(napi_env env, std::uint64_t id) {
  std::vector<JsClosure> batch = take_batch(id);
  // What these closures send starts a batch of its own, run in a later turn.
  for (auto& closure : batch) {
    if (env) run_js_closure(env, closure);
    else closure(env);  // a host without an environment of its own (tests)
  }
  // Emptied closures only: kept as the storage of a later batch.
  batch.clear();
  std::lock_guard lock(mutex_);
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

void ThreadsafeFunction::drop_batch(std::uint64_t id) noexcept {
  std::vector<JsClosure> batch = take_batch(id);
  // Dropped unrun, outside the lock, in the order sent.
  for (auto& closure : batch) {
    try {
      JsClosure dropped = std::move(closure);
    } catch (...) {
    }
  }
}

void ThreadsafeFunction::ref(napi_env env) {
  std::lock_guard lock(mutex_);
  if (!closing_) MC_NAPI_CHECK(NAPI(ref_threadsafe_function)(env, function_));
}

void ThreadsafeFunction::unref(napi_env env) {
  std::lock_guard lock(mutex_);
  if (!closing_) MC_NAPI_CHECK(NAPI(unref_threadsafe_function)(env, function_));
}

bool ThreadsafeFunction::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void ThreadsafeFunction::release() {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  closing_ = true;
  // Nothing to report on failure: the holder is gone either way. Runs in a deleter, so nothing
  // may escape (a host lacking the function answers with a fault).
  try {
    NAPI(release_threadsafe_function)(function_, napi_tsfn_release);
  } catch (...) {
  }
}

// While a worker environment is torn down the host may still hand queued closures over with an
// environment in which JavaScript can no longer run: every call that would enter JavaScript answers
// napi_pending_exception although no exception is pending. Such an environment counts as gone.
bool can_run_javascript(napi_env env) noexcept {
  try {
    napi_value undefined = nullptr;
    if (NAPI(get_undefined)(env, &undefined) != napi_ok) return false;
    bool same = false;
    if (NAPI(strict_equals)(env, undefined, undefined, &same) == napi_ok) return true;
    bool pending = false;
    return NAPI(is_exception_pending)(env, &pending) == napi_ok && pending;
  } catch (...) {
    return false;
  }
}

void ThreadsafeFunction::call_js(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<JsClosure> closure(static_cast<JsClosure*>(data));
  // Counted done once the closure has run or been dropped, whatever it sent meanwhile.
  struct Done {
    ThreadsafeFunction* function;
    ~Done() {
      if (function) function->host_calls_.fetch_sub(1, std::memory_order_acq_rel);
    }
  } done{static_cast<ThreadsafeFunction*>(context)};
  // Without an environment (or one that can no longer run JavaScript) the host is tearing down:
  // the closure is dropped unrun.
  if (!env || !closure || !can_run_javascript(env)) {
    closure.reset();
    return;
  }
  run_js_closure(env, *closure);
  closure.reset();
}

void ThreadsafeFunction::finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<ThreadsafeFunction>> keep(static_cast<std::shared_ptr<ThreadsafeFunction>*>(data));
  std::lock_guard lock((*keep)->mutex_);
  (*keep)->closing_ = true;
  (*keep)->function_ = nullptr;
}

namespace {

void report_unhandled(napi_env env, bool faulted, const std::string& fault_text, std::optional<napi_value> exception) {
  std::string_view message = faulted && exception ? closure_fault_and_exception_text
                             : exception          ? closure_exception_text
                                                  : closure_fault_text;
  napi_value error = js_new_error(env, message);
  if (exception) js_set_property(env, error, "cause", *exception);
  if (faulted) js_set_property(env, error, "panic", js_new_error(env, fault_text.empty() ? unknown_fault_text : fault_text));
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  MC_NAPI_CHECK(NAPI(create_promise)(env, &deferred, &promise));
  MC_NAPI_CHECK(NAPI(reject_deferred)(env, deferred, error));
}

}  // namespace

void run_js_closure(napi_env env, JsClosure& closure) noexcept {
  bool faulted = false;
  std::string fault_text;
  try {
    JsClosure running = std::move(closure);
    running(env);
    // `running` ends here; what it still owns (an unsettled Deferred) is dropped by its rule.
  } catch (const std::exception& e) {
    faulted = true;
    fault_text = e.what();
  } catch (...) {
    faulted = true;
  }
  try {
    std::optional<napi_value> exception = js_take_exception(env);
    if (faulted || exception) report_unhandled(env, faulted, fault_text, exception);
  } catch (...) {
    // Reporting itself failed; nothing may escape into the host.
  }
}

}  // namespace binding
