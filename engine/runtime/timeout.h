// timeout(d, op): runs `op` against a deadline of the engine clock.
//
//   std::optional<Reply> r = co_await timeout(5s, read_reply());   // empty when 5 s passed first
//   std::optional<Reply> r = (co_await timeout_op(5s, read_reply())).take();   // the same
//
// `timeout` gives a task (a coroutine frame of its own around the race, which the caller may keep
// and await later); `timeout_op` gives the race as an asynchronous operation for a coroutine that
// awaits it at once: that coroutine then resumes in the race's own handler, with no frame in
// between (a frame fewer to make, resume and free on a hot path).
//
// When the deadline passes first, `op` is cancelled (its wait completes with `operation_aborted`)
// and the result is empty, unless `op` produced its value in the same instant: a produced value is
// always returned. An exception of `op` that comes first is rethrown. Cancelling the outer
// wait cancels `op` (which then ends the wait with its own outcome). `op` runs on the awaiting
// coroutine's executor. T must be default constructible (an Asio requirement on spawned results).
//
// The common case is work that ends well before its deadline, so that path is kept short: `op`
// starts at once as a task of the awaiting coroutine's executor with a cancellation slot of the
// time-out's own, and when `op` ends the awaiting coroutine resumes right there, in the same
// handler, with no executor turn in between. The deadline is an entry in its execution context's
// deadline list (`DeadlineList`), not a timer of its own: the list keeps one timer per context,
// armed for its earliest entry, and an entry that is not earlier than that costs a lock and a tree
// insertion (no allocation: the entry holds its own place), no timer operation. The timer is not
// stopped when entries leave; it fires at its time, finds nothing due and re-arms for the earliest
// entry left, if any (so a context's `run()` may go on until then).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/chrono_time_traits.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/system/error_code.hpp>

#include "engine/runtime/poll.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {

namespace detail {

// What the awaiting coroutine gets: the value when `op` produced one, else empty (the void form: whether
// `op` ended in time).
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// How a race ended, as the one value that `timeout_op`'s awaiting coroutine gets (the library's
// direct await of an operation takes one completion value here: an exception and a value as two
// arguments do not build with it). The exception of `op` reaches the caller through `take()` only,
// so the value is not to be dropped.
template <class T>
struct [[nodiscard]] RaceEnd {
  std::exception_ptr error;
  TimeoutResult<T> result{};

  // The result; rethrows the exception of `op`.
  TimeoutResult<T> take() && {
    if (error) std::rethrow_exception(std::move(error));
    return std::move(result);
  }
};

// A deadline in a `DeadlineList`; `deadline_passed` is called on the list's timer handler. The
// entry carries its own place in the list (a tree hook), so that listing it allocates nothing.
class DeadlineEntry : public std::enable_shared_from_this<DeadlineEntry>,
                      public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
 public:
  virtual void deadline_passed() = 0;

 protected:
  DeadlineEntry() = default;
  ~DeadlineEntry() = default;

 private:
  friend class DeadlineList;
  // The list's own fields, guarded by its lock.
  Instant listed_at_{};
  bool listed_ = false;
};

// The pending deadlines of one execution context and the one timer that fires for them. An entry
// is listed until it is removed or its deadline passed; the list never owns it (it holds a weak
// reference only while calling it).
class DeadlineList final : public asio::execution_context::service {
 public:
  using key_type = DeadlineList;
  inline static asio::execution_context::id id;

  // The context's timer service is registered before the list (a service made inside another's
  // constructor is registered first), so that it shuts down after it: the list's timer goes first.
  explicit DeadlineList(asio::execution_context& context) : asio::execution_context::service(context) {
    asio::use_service<asio::detail::deadline_timer_service<asio::detail::chrono_time_traits<EngineClock, EngineWaitTraits>>>(context);
  }

  ~DeadlineList() override { lists_gone().fetch_add(1, std::memory_order_release); }

  // The list of `ex`'s context. Each thread keeps the last one it looked up, so that a time-out
  // does not take the context's service registry lock that every thread shares; the entry is
  // good while no list went away since (a context made later at the same address has a list
  // of its own).
  static DeadlineList& of(const asio::any_io_executor& ex) {
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    struct Last {
      asio::execution_context* context = nullptr;
      DeadlineList* list = nullptr;
      std::uint64_t gone = 0;
    };
    thread_local Last last;
    const std::uint64_t gone = lists_gone().load(std::memory_order_acquire);
    if (last.context != &context || last.gone != gone) last = {&context, &asio::use_service<DeadlineList>(context), gone};
    return *last.list;
  }

  // Lists `entry` (not listed now) until `deadline`; `ex` is the entry's executor, whose context
  // is this list's.
  void add(DeadlineEntry& entry, Instant deadline, const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    entry.listed_at_ = deadline;
    entries_.insert(entry);
    entry.listed_ = true;
    // A timer set before a test took over the clock cannot hold the reactor back: taking over and
    // every move of the test clock make the reactor look at its timers again (timer.cpp).
    if (!shut_down_ && (!armed_ || deadline < armed_at_)) arm(deadline, ex);
  }

  // Takes `entry` off the list when it is still listed.
  void remove(DeadlineEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.listed_) return;
    entries_.erase(entries_.iterator_to(entry));
    entry.listed_ = false;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    armed_ = false;
    timer_.reset();
  }

  // Under the lock. Setting a new time cancels the pending wait, whose handler then finds a newer
  // generation and does nothing.
  void arm(Instant at, const asio::any_io_executor& ex) {
    if (!timer_) {
      // The timer serves every strand of the context: it runs on the strand's own executor.
      using Strand = asio::strand<asio::any_io_executor>;
      const Strand* strand = ex.target<Strand>();
      timer_.emplace(strand != nullptr ? strand->get_inner_executor() : ex);
    }
    timer_->expires_at(at);
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->async_wait([this, generation](const boost::system::error_code& ec) { fired(generation, ec); });
  }

  void fired(std::uint64_t generation, const boost::system::error_code& ec) {
    std::vector<std::shared_ptr<DeadlineEntry>> due;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_ || generation != generation_) return;
      armed_ = false;
      if (ec) return;
      const Instant now = EngineClock::now();
      while (!entries_.empty() && entries_.begin()->listed_at_ <= now) {
        DeadlineEntry* entry = &*entries_.begin();
        entry->listed_ = false;
        entries_.erase(entries_.begin());
        // An entry that is going away (its last owner is in its destructor, waiting for this
        // lock to take itself off) has no deadline to pass any more.
        if (auto owned = entry->weak_from_this().lock()) due.push_back(std::move(owned));
      }
      if (!entries_.empty()) arm(entries_.begin()->listed_at_, timer_->get_executor());
    }
    for (auto& entry : due) entry->deadline_passed();
  }

  // How many lists were destroyed so far, in every context.
  static std::atomic<std::uint64_t>& lists_gone() noexcept {
    static std::atomic<std::uint64_t> count{0};
    return count;
  }

  // Earliest first; entries of the same deadline in the order listed.
  struct Earlier {
    bool operator()(const DeadlineEntry& a, const DeadlineEntry& b) const noexcept { return a.listed_at_ < b.listed_at_; }
  };
  std::mutex mutex_;
  boost::intrusive::multiset<DeadlineEntry, boost::intrusive::compare<Earlier>> entries_;
  std::optional<Timer> timer_;
  Instant armed_at_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool shut_down_ = false;
};

// Now plus `d`, held at the clock's ends as the timers' own arithmetic does (a time-out of the
// largest duration never passes).
inline Instant deadline_after(Duration d) {
  return asio::detail::chrono_time_traits<EngineClock, EngineWaitTraits>::add(EngineClock::now(), d);
}

// One time-out in progress: the awaiting coroutine's handler, the deadline and the signal that
// cancels `op`. Everything but `deadline_passed` runs on the awaiting coroutine's executor (a
// strand or a single thread), so the fields need no lock; `deadline_passed` only posts there.
template <class T, class Handler>
class DeadlineRace final : public DeadlineEntry {
 public:
  DeadlineRace(Handler handler, const asio::any_io_executor& ex, Duration d)
      : handler_(std::move(handler)), executor_(ex), deadline_(deadline_after(d)), list_(DeadlineList::of(ex)) {}
  // A race that finished has taken itself off already (and is never listed again).
  ~DeadlineRace() {
    if (!unlisted_) list_.remove(*this);
  }

  // `self` is the race's first owner, handed over to the thread of `op`.
  static void start(std::shared_ptr<DeadlineRace> self, Task<T> op) {
    DeadlineRace& race = *self;
    // Cancelling the awaiting coroutine cancels `op` (on the executor); the wait ends when `op` does.
    auto outer = asio::get_associated_cancellation_slot(*race.handler_);
    if (outer.is_connected()) {
      outer.assign([weak = std::weak_ptr<DeadlineRace>(self)](asio::cancellation_type type) {
        if (auto race = weak.lock()) asio::dispatch(race->executor_, [weak, type] {
          if (auto race = weak.lock()) race->signal_.emit(type);
        });
      });
    }
    // Listed before `op` starts: `op` may end before `run` returns (it then completes after a post).
    race.list_.add(race, race.deadline_, race.executor_);
    // `op` runs as a coroutine thread of its own, cancelled through `signal_`, started right here
    // on the awaiting coroutine's executor. The awaiting coroutine holds its executor's work, so
    // this thread needs no work count of its own.
    asio::cancellation_slot slot = race.signal_.slot();
    asio::detail::awaitable_thread<asio::any_io_executor>(run(std::move(self), std::move(op)), race.executor_, slot,
                                                          asio::cancellation_state(slot))
        .launch();
  }

  // On the list's timer handler: the rest runs on the race's executor.
  void deadline_passed() override {
    asio::post(executor_, [weak = std::weak_ptr<DeadlineRace>(std::static_pointer_cast<DeadlineRace>(this->shared_from_this()))] {
      auto race = weak.lock();
      if (!race || !race->handler_) return;
      race->deadline_passed_ = true;
      race->signal_.emit(asio::cancellation_type::all);
    });
  }

 private:
  // The thread of `op`: runs it, then resumes the awaiting coroutine with its outcome. An `op`
  // that ended without a wait completes after a post, so that the awaiting coroutine never
  // resumes inside its own suspension.
  static asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> run(std::shared_ptr<DeadlineRace> self,
                                                                                               Task<T> op) {
    std::exception_ptr e;
    TimeoutResult<T> result{};
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        result = true;
      } else {
        result.emplace(co_await std::move(op));
      }
    } catch (...) {
      e = std::current_exception();
    }
    if (!(co_await asio::detail::awaitable_thread_has_context_switched{})) co_await asio::post(asio::use_awaitable);
    self->finish(std::move(e), std::move(result));
  }

  // `op` ended (on the executor): the awaiting coroutine resumes in this handler.
  void finish(std::exception_ptr e, TimeoutResult<T>&& result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    armed_.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    list_.remove(*this);
    unlisted_ = true;
    // A produced value always counts; an exception after the deadline is the cancellation's.
    if (e && deadline_passed_) e = nullptr;
    if constexpr (std::is_invocable_v<Handler, RaceEnd<T>>)
      std::move(handler)(RaceEnd<T>{std::move(e), std::move(result)});
    else
      std::move(handler)(e, std::move(result));
  }

  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  Instant deadline_;
  DeadlineList& list_;
  asio::cancellation_signal signal_;
  std::optional<ArmedTimerWait> armed_{std::in_place};
  bool deadline_passed_ = false;
  bool unlisted_ = false;
};

// Starts the race for the completion handler it is given (the awaiting coroutine's).
template <class T>
struct StartRace {
  template <class Handler>
  void operator()(Handler handler, Duration d, Task<T> op) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    DeadlineRace<T, Handler>::start(std::make_shared<DeadlineRace<T, Handler>>(std::move(handler), ex, d), std::move(op));
  }
};

template <class T>
Task<TimeoutResult<T>> race_deadline(Duration d, Task<T> op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, TimeoutResult<T>)>(
      StartRace<T>{}, asio::use_awaitable, d, std::move(op));
}

}  // namespace detail

template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> op) {
  return detail::race_deadline<T>(d, std::move(op));
}

// The void form: true when `op` finished in time.
inline Task<bool> timeout(Duration d, Task<void> op) { return detail::race_deadline<void>(d, std::move(op)); }

// `timeout(d, op)` as an operation to `co_await` at once (see the top); `take()` of what it gives
// is what `timeout` gives. Not for keeping: the operation is made to be awaited in the same
// expression.
template <class T>
auto timeout_op(Duration d, Task<T> op) {
  return asio::async_initiate<const asio::deferred_t&, void(detail::RaceEnd<T>)>(detail::StartRace<T>{}, asio::deferred, d,
                                                                                 std::move(op));
}

}  // namespace engine::runtime
