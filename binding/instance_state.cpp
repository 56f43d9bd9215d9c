/*
 * Builds an environment's state on first use and finds it again through the host's instance data
 * slot. The finalizer registered with that slot deletes the state, so callers hold a reference and
 * never free it.
 */
#include "binding/instance_state.h"

#include <limits>

#include "binding/channel.h"
#include "binding/js.h"
#include "engine/runtime/fault.h"

namespace binding {
namespace {

std::uint32_t next_instance_id() {
  static std::atomic<std::uint32_t> counter{0};
  // Environments on different threads share this counter; relaxed order is enough because only the
  // uniqueness of each number matters. The first id is 0.
  std::uint32_t id = counter.fetch_add(1, std::memory_order_relaxed);
  if (id == std::numeric_limits<std::uint32_t>::max()) engine::fault("instance id overflow");
  return id;
}

}  // namespace

InstanceState::InstanceState(std::uint32_t id, std::shared_ptr<ThreadsafeFunction> drop_queue,
                             std::shared_ptr<ChannelShared> channel)
    : id_(id), drop_queue_(std::move(drop_queue)), channel_(std::move(channel)) {}

InstanceState& InstanceState::of(napi_env env) {
  void* data = nullptr;
  MC_NAPI_CHECK(NAPI(get_instance_data)(env, &data));
  if (data) return *static_cast<InstanceState*>(data);

  std::uint32_t id = next_instance_id();
  auto drop_queue = ThreadsafeFunction::create(env);
  drop_queue->unref(env);
  auto channel = std::make_shared<ChannelShared>();
  channel->function = ThreadsafeFunction::create(env);
  channel->function->unref(env);
  // Copied before the move below empties the local pointer, so channel and state share one queue.
  channel->drop_queue = drop_queue;
  auto* state = new InstanceState(id, std::move(drop_queue), std::move(channel));
  napi_status status = NAPI(set_instance_data)(env, state, &InstanceState::finalize, nullptr);
  // The host did not take the pointer, so the state is freed here, before the check below faults.
  if (status != napi_ok) {
    delete state;
    check_status(status, "napi_set_instance_data");
  }
  return *state;
}

void InstanceState::finalize(napi_env, void* data, void*) {
  // Drops the shared channel (unreferenced, so nothing is sent) and this environment's holds on
  // both thread-safe functions; tasks still holding handles keep them until they let go.
  delete static_cast<InstanceState*>(data);
}

}  // namespace binding
