// A bound on what one producer has queued on the module channel and the JavaScript thread has not
// run yet. The module channel itself takes whatever it is given; a producer without a bound of its
// own (the WebSocket event pump, fed by the gateway) would pile up closures without end behind a
// slow JavaScript callback. With a window the producer waits, without holding its worker, until
// the JavaScript thread has caught up; its own source then fills up and holds whatever feeds it.
//
// A closure counts from its send until it has run or has been dropped unrun (a closing channel,
// an environment torn down). A producer that gathers items in a queue of its own, taken by the
// JavaScript thread in runs, counts them itself instead: each from `enter` until its `leave`. The
// producer is woken when the count has fallen to half the limit, so it refills in runs rather than
// once per item.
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

  // Runtime task: returns once fewer than `limit` closures of this window are queued, or once the
  // window is closed. Several producers may wait at once: all are woken.
  engine::runtime::Task<void> room();

  // Any thread: the consumer has gone; every wait for room ends, now and from now on.
  void close() noexcept;
  bool closed() const noexcept;

  // Any thread: sends `closure` on `channel`, counted in this window. Does not wait: a producer
  // awaits `room()` first.
  std::expected<void, SendError> send(const Channel& channel, JsClosure closure);

  // Any thread: `n` items of the producer's own queue join the count, and later leave it (once
  // delivered, or dropped undelivered).
  void enter(std::size_t n) noexcept;
  void leave(std::size_t n) noexcept;

  // Closures sent and items entered, neither run (or left) nor dropped yet.
  std::size_t queued() const noexcept;
  std::size_t limit() const noexcept;

 private:
  struct State {
    std::size_t limit;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> closed{false};
    engine::runtime::Notify space;
    void leave(std::size_t n) noexcept;
    void wake() noexcept;
  };
  std::shared_ptr<State> state_;
};

}  // namespace binding
