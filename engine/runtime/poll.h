// The machinery under every awaitable of the runtime kit (channels, watch, broadcast, notify,
// select, interval). Not for direct use outside engine/runtime.
//
// An operation is an `attempt`: a function that, under its source's lock, either produces the
// result or registers the operation's waker with the source and produces nothing. A source wakes a
// waker when progress may be possible; the operation then attempts again on its own executor.
// Because a value only ever leaves a source inside a successful attempt, and an attempt only
// succeeds by completing the operation, no value is lost when an operation is cancelled or when
// several sources are ready at once.
//
// A woken operation always attempts again before it looks at cancellation, so a wake-up handed to
// it is never dropped; a cancelled operation completes with `operation_aborted` and takes nothing.
// Waits are tracked as outstanding work of the awaiting coroutine's executor.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

namespace engine::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

namespace detail {

class Waker {
 public:
  virtual ~Waker() = default;
  // Asks the operation to attempt again. False when it has finished or is already due to attempt
  // again, so the caller hands the wake-up to somebody else.
  virtual bool wake() = 0;
  virtual bool finished() const = 0;
};

using WakerPtr = std::shared_ptr<Waker>;

// Operations parked now on any source of the runtime kit (see `parked_waits`).
inline std::atomic<std::size_t> parked_operations{0};

class PendingOps;

// A parked operation that an execution context can drop when it shuts down.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  virtual void abandon() = 0;
  // The operation, kept alive while its context abandons it; empty once it is going away.
  virtual std::shared_ptr<Abandonable> lock_self() = 0;

 private:
  friend class PendingOps;
  // The operation's place in its context's list, guarded by that list's lock: linked in the
  // operation itself, so parking allocates no list node.
  Abandonable* prev_ = nullptr;
  Abandonable* next_ = nullptr;
  bool listed_ = false;
};

// Every parked operation of an execution context is listed here, so that destroying the context
// (a test's io_context, say) destroys the waiting handlers like Asio does with its own
// operations, instead of leaking them. An operation stays alive while it is listed: it leaves the
// list before it lets go of itself.
class PendingOps final : public asio::detail::execution_context_service_base<PendingOps> {
 public:
  explicit PendingOps(asio::execution_context& ctx) : execution_context_service_base<PendingOps>(ctx) {}

  void add(Abandonable* op) {
    std::lock_guard lock(mutex_);
    op->prev_ = nullptr;
    op->next_ = head_;
    if (head_) head_->prev_ = op;
    head_ = op;
    op->listed_ = true;
  }
  void remove(Abandonable* op) {
    std::lock_guard lock(mutex_);
    if (!op->listed_) return;
    unlink(op);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Abandonable>> ops;
    {
      std::lock_guard lock(mutex_);
      while (head_) {
        Abandonable* op = head_;
        unlink(op);
        if (auto alive = op->lock_self()) ops.push_back(std::move(alive));
      }
    }
    for (auto& op : ops) op->abandon();
  }

 private:
  // Under `mutex_`.
  void unlink(Abandonable* op) {
    if (op->prev_)
      op->prev_->next_ = op->next_;
    else
      head_ = op->next_;
    if (op->next_) op->next_->prev_ = op->prev_;
    op->prev_ = op->next_ = nullptr;
    op->listed_ = false;
  }

  std::mutex mutex_;
  Abandonable* head_ = nullptr;
};

// The operations parked on one source. Guarded by the source's lock.
class WaitQueue {
 public:
  // Registers `w` (once), dropping entries of finished operations on the way.
  void add(const WakerPtr& w) {
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [&](const std::weak_ptr<Waker>& e) {
                                    auto s = e.lock();
                                    return !s || s == w || s->finished();
                                  }),
                   waiters_.end());
    waiters_.push_back(w);
  }

  // Wakes the oldest operation that takes the wake-up.
  bool wake_one() {
    while (!waiters_.empty()) {
      auto w = waiters_.front().lock();
      waiters_.erase(waiters_.begin());
      if (w && w->wake()) return true;
    }
    return false;
  }

  void wake_all() {
    auto all = std::move(waiters_);
    waiters_.clear();
    for (auto& e : all)
      if (auto w = e.lock()) w->wake();
  }

  bool empty() const noexcept { return waiters_.empty(); }

 private:
  // Most sources have one waiter at a time (a oneshot, a channel's one receiver): it is kept
  // inline, so parking on a fresh source allocates nothing.
  boost::container::small_vector<std::weak_ptr<Waker>, 1> waiters_;
};

template <class R, class Attempt, class Handler>
class PollOp final : public Waker,
                     public Abandonable,
                     public std::enable_shared_from_this<PollOp<R, Attempt, Handler>> {
 public:
  PollOp(Attempt attempt, Handler handler)
      : attempt_(std::move(attempt)),
        handler_(std::move(handler)),
        slot_(asio::get_associated_cancellation_slot(handler_)),
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_)),
                           asio::execution::outstanding_work.tracked)) {}

  // Called by the initiation. Never completes inline: completion is posted.
  void start() {
    parked_operations.fetch_add(1, std::memory_order_acq_rel);
    counted_ = true;
    self_ = this->shared_from_this();
    registry_ = &asio::use_service<PendingOps>(asio::query(work_, asio::execution::context));
    registry_->add(this);
    if (slot_.is_connected()) {
      slot_.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto op = weak.lock()) op->cancel();
      });
    }
    run(false);
  }

  bool wake() override {
    std::unique_lock lock(mutex_);
    switch (state_) {
      case State::running:
        state_ = State::running_woken;
        return true;
      case State::waiting:
        state_ = State::scheduled;
        // A continuation of the waking handler: woken from a worker of the same context, it runs
        // as soon as that handler returns (on that worker, or on any other that comes for it)
        // instead of waking an idle worker to wait for the handler's locks; woken from anywhere
        // else it is a plain post. Queued under the lock, so that a context going away on
        // another thread (which abandons its operations under the same lock) either finds it
        // queued or is never posted to again.
        asio::defer(work_, [op = this->shared_from_this()] { op->run(true); });
        return true;
      default:
        return false;
    }
  }

  void abandon() override {
    std::unique_lock lock(mutex_);
    state_ = State::done;
    uncount();
    auto keep = std::move(self_);
    auto handler = std::move(handler_);  // destroyed here, never invoked
    // The tracked work is let go while its context is still there: whoever drops the last
    // reference to the operation later may do so after the context is gone.
    auto work = std::move(work_);
    lock.unlock();
  }

  std::shared_ptr<Abandonable> lock_self() override { return this->weak_from_this().lock(); }

  bool finished() const override {
    std::lock_guard lock(mutex_);
    return state_ == State::done;
  }

 private:
  enum class State { running, running_woken, waiting, scheduled, done };

  void run(bool on_executor) {
    auto self = this->shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        state_ = State::running;
      }
      std::optional<R> result = attempt_(WakerPtr(self));
      std::unique_lock lock(mutex_);
      if (result) {
        state_ = State::done;
        lock.unlock();
        complete({}, std::move(result), on_executor);
        return;
      }
      if (state_ == State::running_woken) continue;
      if (cancel_requested_) {
        state_ = State::done;
        lock.unlock();
        complete(asio::error::operation_aborted, std::nullopt, on_executor);
        return;
      }
      state_ = State::waiting;
      return;
    }
  }

  void cancel() {
    std::unique_lock lock(mutex_);
    cancel_requested_ = true;
    if (state_ != State::waiting) return;  // an attempt is due and will see the request
    state_ = State::done;
    lock.unlock();
    complete(asio::error::operation_aborted, std::nullopt, false);
  }

  void complete(boost::system::error_code ec, std::optional<R> result, bool on_executor) {
    if (!on_executor) {
      asio::post(work_, [op = this->shared_from_this(), ec, result = std::move(result)]() mutable {
        op->complete(ec, std::move(result), true);
      });
      return;
    }
    {
      std::lock_guard lock(mutex_);
      uncount();
    }
    auto keep = std::move(self_);
    registry_->remove(this);
    slot_.clear();
    auto handler = std::move(handler_);
    auto work = std::move(work_);
    std::move(handler)(ec, std::move(result));
  }

  // Under `mutex_`.
  void uncount() {
    if (counted_) parked_operations.fetch_sub(1, std::memory_order_acq_rel);
    counted_ = false;
  }

  mutable std::mutex mutex_;
  bool counted_ = false;
  State state_ = State::running;
  bool cancel_requested_ = false;
  Attempt attempt_;
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::any_io_executor work_;
  std::shared_ptr<PollOp> self_;  // keeps the operation alive while it is pending
  PendingOps* registry_ = nullptr;
};

template <class R, class Attempt, class Token>
auto async_poll(Attempt attempt, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::optional<R>)>(
      [](auto handler, Attempt attempt) {
        using Handler = std::decay_t<decltype(handler)>;
        std::make_shared<PollOp<R, Attempt, Handler>>(std::move(attempt), std::move(handler))->start();
      },
      token, std::move(attempt));
}

// Tries once without parking (the common, ready case costs no executor hop), then parks.
template <class R, class Attempt>
Task<R> poll_ready(Attempt attempt) {
  if (auto ready = attempt(WakerPtr()); ready) co_return std::move(*ready);
  auto result = co_await async_poll<R>(std::move(attempt), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace detail

// The waits parked now on channels, watches, broadcasts, notifies, oneshots, intervals and
// selects, in every executor. For tests: wait until a task has parked before acting on it.
inline std::size_t parked_waits() noexcept { return detail::parked_operations.load(std::memory_order_acquire); }

}  // namespace engine::runtime
