#include "binding/loop_context.h"

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "binding/instance_state.h"
#include "binding/js.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"

namespace binding {

#if defined(__linux__)

namespace {

constexpr std::string_view log_target = "marketcore::loop";

// The few libuv functions the loop context needs, bound by name from the host process like the
// Node-API table (node_api.h): the module links no libuv of its own, it uses the host's. The
// handle is opaque here: its size comes from the host.
extern "C" {
struct uv_handle_s;
struct uv_poll_s;
using UvPollCallback = void (*)(uv_poll_s* handle, int status, int events);
using UvCloseCallback = void (*)(uv_handle_s* handle);
}

// libuv's stable values: `UV_POLL` of `uv_handle_type` and `UV_READABLE` of `uv_poll_event`.
constexpr int uv_poll_type = 8;
constexpr int uv_readable = 1;

struct UvApi {
  uv_loop_s* (*default_loop)() = nullptr;
  std::size_t (*handle_size)(int type) = nullptr;
  int (*poll_init)(uv_loop_s* loop, uv_poll_s* handle, int fd) = nullptr;
  int (*poll_start)(uv_poll_s* handle, int events, UvPollCallback callback) = nullptr;
  int (*poll_stop)(uv_poll_s* handle) = nullptr;
  void (*close)(uv_handle_s* handle, UvCloseCallback callback) = nullptr;
  void (*unref)(uv_handle_s* handle) = nullptr;

  bool complete() const noexcept {
    return default_loop && handle_size && poll_init && poll_start && poll_stop && close && unref;
  }
};

const UvApi& uv_api() {
  static const UvApi api = [] {
    UvApi a;
    SymbolSource& source = process_symbols();
    auto bind = [&](auto& slot, const char* name) { slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(source.find(name)); };
    bind(a.default_loop, "uv_default_loop");
    bind(a.handle_size, "uv_handle_size");
    bind(a.poll_init, "uv_poll_init");
    bind(a.poll_start, "uv_poll_start");
    bind(a.poll_stop, "uv_poll_stop");
    bind(a.close, "uv_close");
    bind(a.unref, "uv_unref");
    return a;
  }();
  return api;
}

class Loop;
thread_local Loop* running_loop = nullptr;

// On the JavaScript thread inside a loop callback: runs `closure` as a channel would (dropped unrun,
// with the channel's warning, once the environment can run no JavaScript), outside the home scope.
void run_now(napi_env env, JsClosure& closure) noexcept {
  if (!can_run_javascript(env)) {
    LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
    JsClosure dropped = std::move(closure);
    return;
  }
  engine::runtime::NoHomeScope away;
  try {
    HandleScope scope(env);
    run_js_closure(env, closure);
  } catch (...) {
    // Only the host's functions can throw here (the table's stubs do).
  }
}

// The handle's memory: the host's poll handle (of the host's size), then its owner.
struct HandleBlock {
  static std::size_t owner_offset(std::size_t handle_size) {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (handle_size + align - 1) / align * align;
  }
};

class Loop final : public LoopContext {
 public:
  explicit Loop(napi_env env) : env_(env) {}

  // Starts watching; false (logged) when the host refuses any step, and nothing is left behind.
  bool start() {
    const UvApi& uv = uv_api();
    uv_loop_s* loop = nullptr;
    if (NAPI(get_uv_event_loop)(env_, &loop) != napi_ok || loop == nullptr) return false;
    polled_ = std::make_unique<engine::runtime::PolledContext>();
    // The host runs its main environment on its default loop, and every worker environment on a
    // loop of its own: only the main one's context lives as long as the process.
    if (loop == uv.default_loop()) polled_->make_home();
    const std::size_t size = uv.handle_size(uv_poll_type);
    owner_offset_ = HandleBlock::owner_offset(size);
    void* block = ::operator new(owner_offset_ + sizeof(Loop*), std::align_val_t(alignof(std::max_align_t)));
    handle_ = static_cast<uv_poll_s*>(block);
    *reinterpret_cast<Loop**>(static_cast<char*>(block) + owner_offset_) = this;
    if (int rc = uv.poll_init(loop, handle_, polled_->wait_fd()); rc != 0) {
      LOG_WARN(log_target, "cannot watch the loop context: {}", rc);
      ::operator delete(block, std::align_val_t(alignof(std::max_align_t)));
      handle_ = nullptr;
      polled_.reset();
      return false;
    }
    // Never keeps the loop alive by itself (tasks do, through their channel handles).
    uv.unref(reinterpret_cast<uv_handle_s*>(handle_));
    if (int rc = uv.poll_start(handle_, uv_readable, &Loop::on_ready); rc != 0) {
      LOG_WARN(log_target, "cannot watch the loop context: {}", rc);
      stop_watching();
      polled_.reset();
      return false;
    }
    make_async_context();
    return true;
  }

  ~Loop() override {
    stop_watching();
    // What runs on the context lets go of it first (transport clients bound to it), then the
    // pending work goes, on this thread.
    for (auto& slot : slots_) slot.reset();
    polled_.reset();
    if (async_context_) (void)NAPI(async_destroy)(env_, async_context_);
    if (resource_) (void)NAPI(delete_reference)(env_, resource_);
  }

  boost::asio::io_context& io_context() noexcept override { return polled_->io_context(); }
  bool is_home() const noexcept override { return polled_->is_home(); }
  napi_env env() const noexcept override { return env_; }

  // Inside `run_ready` on this thread: `closure` runs once the context's ready work has run.
  void defer(JsClosure closure) { deferred_.push_back(std::move(closure)); }
  std::shared_ptr<void>& feature_slot(int which) noexcept override { return slots_.at(static_cast<std::size_t>(which)); }

 private:
  // Not the loop's own turn: a promise that the run's work settles goes through the task's channel,
  // to be settled on a later turn of the host's loop. A caller that sends its next call from the
  // reaction to the last (a retry after an error at once, say) thus still lets the loop turn
  // between them, and no JavaScript runs inside the run.
  bool hold_for_call_run() noexcept override {
    if (running_loop == this || call_run_) return false;
    call_run_.emplace(*polled_);
    return true;
  }

  void call_run() noexcept override {
    if (!call_run_) return;
    call_run_->run();
    call_run_.reset();
  }

  void make_async_context() {
    napi_handle_scope scope = nullptr;
    if (NAPI(open_handle_scope)(env_, &scope) != napi_ok) return;
    napi_value name = nullptr;
    napi_value resource = nullptr;
    if (NAPI(create_string_utf8)(env_, "marketcore loop", NAPI_AUTO_LENGTH, &name) == napi_ok &&
        NAPI(create_object)(env_, &resource) == napi_ok) {
      if (NAPI(async_init)(env_, resource, name, &async_context_) != napi_ok) async_context_ = nullptr;
      if (async_context_ && NAPI(create_reference)(env_, resource, 1, &resource_) != napi_ok) resource_ = nullptr;
    }
    (void)NAPI(close_handle_scope)(env_, scope);
  }

  void stop_watching() noexcept {
    if (!handle_) return;
    const UvApi& uv = uv_api();
    (void)uv.poll_stop(handle_);
    // The host frees the handle once it has let go of it; the descriptor leaves its set now.
    uv.close(reinterpret_cast<uv_handle_s*>(handle_), [](uv_handle_s* h) {
      ::operator delete(static_cast<void*>(h), std::align_val_t(alignof(std::max_align_t)));
    });
    handle_ = nullptr;
  }

  static void on_ready(uv_poll_s* handle, int, int) {
    Loop* self = *reinterpret_cast<Loop**>(reinterpret_cast<char*>(handle) + HandleBlock::owner_offset(uv_api().handle_size(uv_poll_type)));
    self->run_ready();
  }

  // Inside a handle scope, and a callback scope whose end runs the reactions of the promises
  // settled meanwhile. Nothing may escape into the host's loop.
  void run_ready() noexcept {
    try {
      run_ready_scoped();
    } catch (...) {
      // Only the host's functions can throw here (the table's stubs do); the work itself reports
      // its own faults.
    }
    MC_STAGE_IF_SETTLED(turn_end);
    MC_STAGE_TURN_DONE();
  }

  void run_ready_scoped() {
    // The promise reactions run as the callback scope closes belong to the turn: the telemetry
    // they and the handlers made goes out once they are done, after the promises settled.
    engine::runtime::PolledContext::TurnScope turn;
    napi_handle_scope scope = nullptr;
    const bool scoped = NAPI(open_handle_scope)(env_, &scope) == napi_ok;
    napi_callback_scope callback_scope = nullptr;
    bool in_callback = false;
    if (scoped && async_context_) {
      // The resource the context was made with, kept for the environment's life: every turn's
      // callback scope runs as that one resource (no object made per turn).
      napi_value resource = nullptr;
      const bool have = resource_ ? NAPI(get_reference_value)(env_, resource_, &resource) == napi_ok && resource != nullptr
                                  : NAPI(create_object)(env_, &resource) == napi_ok;
      in_callback = have && NAPI(open_callback_scope)(env_, resource, async_context_, &callback_scope) == napi_ok;
    }
    Loop* outer = std::exchange(running_loop, this);
    polled_->run_ready();
    MC_STAGE_IF_SETTLED(turn_handlers_end);
    run_deferred();
    running_loop = outer;
    MC_STAGE_IF_SETTLED(turn_deferred_end);
    if (in_callback) (void)NAPI(close_callback_scope)(env_, callback_scope);
    MC_STAGE_IF_SETTLED(turn_scope_closed);
    if (scoped) (void)NAPI(close_handle_scope)(env_, scope);
  }

  // Runs the closures deferred to this point of the callback, also those they defer in turn.
  void run_deferred() noexcept {
    while (!deferred_.empty()) {
      std::vector<JsClosure> closures;
      closures.swap(deferred_);
      for (auto& closure : closures) run_now(env_, closure);
    }
  }

  napi_env env_;
  std::unique_ptr<engine::runtime::PolledContext> polled_;
  std::vector<JsClosure> deferred_;
  uv_poll_s* handle_ = nullptr;
  std::size_t owner_offset_ = 0;
  // A `CallRun` under way, from its start to the end of its run.
  std::optional<engine::runtime::PolledContext::StartAndRun> call_run_;
  napi_async_context async_context_ = nullptr;
  napi_ref resource_ = nullptr;  // the async context's resource, held strongly
  std::array<std::shared_ptr<void>, 2> slots_;
};

// The environment's cell: the loop (once made) until the clean-up hook takes it.
struct Slot {
  Loop* loop = nullptr;
  bool tried = false;  // made once, or failed once: not tried again
  bool gone = false;   // the environment is being torn down
};

void clean_up(void* arg) {
  std::unique_ptr<std::shared_ptr<Slot>> slot(static_cast<std::shared_ptr<Slot>*>(arg));
  (*slot)->gone = true;
  // Stops watching, then destroys the pending work, here on the JavaScript thread.
  delete std::exchange((*slot)->loop, nullptr);
}

}  // namespace

LoopContext* loop_context(napi_env env) {
  auto& cell = InstanceState::of(env).cells()["loop context"];
  if (!cell) cell = std::make_shared<Slot>();
  auto slot = std::static_pointer_cast<Slot>(cell);
  if (slot->loop || slot->tried || slot->gone) return slot->loop;
  slot->tried = true;
  if (!engine::runtime::PolledContext::available() || !uv_api().complete()) return nullptr;
  auto loop = std::make_unique<Loop>(env);
  if (!loop->start()) return nullptr;
  auto* hook_arg = new std::shared_ptr<Slot>(slot);
  if (NAPI(add_env_cleanup_hook)(env, &clean_up, hook_arg) != napi_ok) {
    delete hook_arg;
    return nullptr;
  }
  slot->loop = loop.release();
  return slot->loop;
}

bool running_loop_of(napi_env env) noexcept { return running_loop != nullptr && running_loop->env() == env; }

bool run_here_if_on_loop(napi_env env, JsClosure& closure) {
  if (!running_loop_of(env)) return false;
  run_now(env, closure);
  return true;
}

bool defer_here_if_on_loop(napi_env env, JsClosure& closure) {
  if (!running_loop_of(env)) return false;
  running_loop->defer(std::move(closure));
  return true;
}

MainLoopScope::MainLoopScope(napi_env env) {
  LoopContext* loop = loop_context(env);
  if (loop && loop->is_home()) scope_ = std::make_unique<engine::runtime::HomeScope>(loop->io_context().get_executor());
}

#else

MainLoopScope::MainLoopScope(napi_env) {}

bool run_here_if_on_loop(napi_env, JsClosure&) { return false; }
bool defer_here_if_on_loop(napi_env, JsClosure&) { return false; }

LoopContext* loop_context(napi_env) { return nullptr; }
bool running_loop_of(napi_env) noexcept { return false; }

#endif

MainLoopScope::~MainLoopScope() = default;

}  // namespace binding
