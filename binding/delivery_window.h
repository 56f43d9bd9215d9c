// A bound on what one producer has queued on the module channel and the JavaScript thread has not
// run yet. The module channel itself takes whatever it is given; a producer without a bound of its
// own (the WebSocket event pump, fed by the gateway) would pile up closures without end behind a
// slow JavaScript callback. With a window the producer waits, without holding its worker, until
// the JavaScript thread has caught up; its own source then fills up and holds whatever feeds it.
//
// A closure counts from its send until it has run or has been dropped unrun (a closing channel,
// an environment torn down). The producer is woken when the queue has fallen to half the limit,
// so it refills in runs rather than once per closure.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>

#include "binding/channel.h"
#include "engine/runtime/notify.h"

namespace binding {

class DeliveryWindow {
 public:
  explicit DeliveryWindow(std::size_t limit);

  // Runtime task: returns once fewer than `limit` closures of this window are queued.
  engine::runtime::Task<void> room();

  // Any thread: sends `closure` on `channel`, counted in this window. Does not wait: a producer
  // awaits `room()` first.
  std::expected<void, SendError> send(const Channel& channel, JsClosure closure);

  // Closures sent and neither run nor dropped yet.
  std::size_t queued() const noexcept;
  std::size_t limit() const noexcept;

 private:
  struct State {
    std::size_t limit;
    std::atomic<std::size_t> queued{0};
    engine::runtime::Notify space;
  };
  std::shared_ptr<State> state_;
};

}  // namespace binding
