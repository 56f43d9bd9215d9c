#include "binding/channel.h"

#include "binding/instance_state.h"
#include "binding/js.h"
#include "engine/log/log.h"

namespace binding {

std::string_view join_error_text(JoinError error) {
  return error == JoinError::threw ? "Closure threw an exception" : "Closure panicked before returning";
}

Channel js_channel(napi_env env) {
  const auto& shared = InstanceState::of(env).channel();
  if (shared->referenced.fetch_add(1) == 0) shared->function->ref(env);
  return Channel(shared, true);
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
    referenced_ = std::exchange(other.referenced_, false);
  }
  return *this;
}

Channel::~Channel() { drop(); }

void Channel::drop() noexcept {
  if (!shared_) return;
  auto shared = std::move(shared_);
  if (!std::exchange(referenced_, false)) return;
  try {
    // The count changes on the JavaScript thread only; when the environment is closing the
    // decrement is moot and the failed send is ignored.
    (void)shared->function->send([shared](napi_env env) {
      if (shared->referenced.fetch_sub(1) != 1) return;
      // A settle handle dropped together with this channel handle may have queued its rejection
      // on the drop queue; unreferencing from the same queue runs after it, so the event loop
      // lives until the promise has settled. A js_channel in between keeps the reference. With
      // nothing queued there, nothing can be waiting for: unreferenced at once, without a turn.
      if (shared->drop_queue->idle()) {
        shared->function->unref(env);
        return;
      }
      (void)shared->drop_queue->send([shared](napi_env env) {
        if (shared->referenced.load() == 0) shared->function->unref(env);
      });
    });
  } catch (...) {
    // A drop never throws; an allocation failure here leaves the loop referenced.
  }
}

std::expected<void, SendError> Channel::send(JsClosure closure) const { return shared_->function->send(std::move(closure)); }

std::expected<void, SendError> Channel::send_batched(JsClosure closure) const {
  return shared_->function->send_batched(std::move(closure));
}

void Channel::unreference(napi_env env) {
  if (!std::exchange(referenced_, false)) return;
  if (shared_->referenced.fetch_sub(1) == 1) shared_->function->unref(env);
}

void send_or_warn(const Channel& channel, JsClosure closure) {
  if (!channel.send_batched(std::move(closure))) LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
}

}  // namespace binding
