// timeout(d, op): runs `op` against a deadline of the engine clock.
//
//   std::optional<Reply> r = co_await timeout(5s, read_reply());   // empty when 5 s passed first
//
// When the deadline passes first, `op` is cancelled (its wait completes with `operation_aborted`)
// and the result is empty, unless `op` produced its value in the same instant: a produced value is
// always returned. An exception of `op` that comes first is rethrown. Cancelling the outer
// wait cancels `op` (which then ends the wait with its own outcome). `op` runs on the awaiting
// coroutine's executor. T must be default constructible (an Asio requirement on spawned results).
//
// The common case is work that ends well before its deadline, so that path is kept short: `op`
// starts at once as a task of the awaiting coroutine's executor with a cancellation slot of the
// time-out's own, one timer wait is armed beside it, and when `op` ends the awaiting coroutine
// resumes right there, in the same handler, with no executor turn in between. The timer's wait is
// not waited for: it goes with the time-out's state (its cancelled completion finds nothing to do).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "engine/runtime/poll.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {

namespace detail {

// What the awaiting coroutine gets: the value when `op` produced one, else empty (the void form: whether
// `op` ended in time).
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// One time-out in progress: the awaiting coroutine's handler, the timer and the signal that
// cancels `op`. Everything runs on the awaiting coroutine's executor (a strand or a single thread),
// so the fields need no lock.
template <class T, class Handler>
class DeadlineRace final : public std::enable_shared_from_this<DeadlineRace<T, Handler>> {
 public:
  DeadlineRace(Handler handler, const asio::any_io_executor& ex, Duration d)
      : handler_(std::move(handler)), timer_(ex, d) {}

  void start(const asio::any_io_executor& ex, Task<T> op) {
    auto self = this->shared_from_this();
    // Cancelling the awaiting coroutine cancels `op`; the wait ends when `op` does.
    auto outer = asio::get_associated_cancellation_slot(*handler_);
    if (outer.is_connected()) {
      outer.assign([weak = std::weak_ptr<DeadlineRace>(self)](asio::cancellation_type type) {
        if (auto race = weak.lock()) race->signal_.emit(type);
      });
    }
    timer_.async_wait([weak = std::weak_ptr<DeadlineRace>(self)](const boost::system::error_code& ec) {
      auto race = weak.lock();
      if (ec || !race || !race->handler_) return;
      race->deadline_passed_ = true;
      race->signal_.emit(asio::cancellation_type::all);
    });
    // Armed before `op` starts: `op` may end inside `co_spawn` (it then completes after a post).
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr e) {
                       self->finish(e, !e);
                     }));
    } else {
      asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr e, T value) {
                       self->finish(e, e ? std::optional<T>() : std::optional<T>(std::move(value)));
                     }));
    }
  }

 private:
  // `op` ended (on the executor): the awaiting coroutine resumes in this handler.
  void finish(std::exception_ptr e, TimeoutResult<T> result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    armed_.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    timer_.cancel();
    // A produced value always counts; an exception after the deadline is the cancellation's.
    if (e && deadline_passed_) e = nullptr;
    std::move(handler)(e, std::move(result));
  }

  std::optional<Handler> handler_;
  Timer timer_;
  asio::cancellation_signal signal_;
  std::optional<ArmedTimerWait> armed_{std::in_place};
  bool deadline_passed_ = false;
};

template <class T>
Task<TimeoutResult<T>> race_deadline(Duration d, Task<T> op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, TimeoutResult<T>)>(
      [](auto handler, Duration d, Task<T> op) {
        using Handler = std::decay_t<decltype(handler)>;
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto race = std::make_shared<DeadlineRace<T, Handler>>(std::move(handler), ex, d);
        race->start(ex, std::move(op));
      },
      asio::use_awaitable, d, std::move(op));
}

}  // namespace detail

template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> op) {
  return detail::race_deadline<T>(d, std::move(op));
}

// The void form: true when `op` finished in time.
inline Task<bool> timeout(Duration d, Task<void> op) { return detail::race_deadline<void>(d, std::move(op)); }

}  // namespace engine::runtime
