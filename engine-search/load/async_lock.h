// AsyncLock: a lock for coroutines. A waiter parks on its own one-slot channel, which the holder
// fills when it hands the lock on; no thread blocks while waiting.
//
//   co_await lock.lock();
//   AsyncLock::Guard guard{&lock};   // unlocks at scope end
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/runtime/poll.h"

namespace engine_search {

// The signal is buffered, so a hand-over before the waiter parks is kept.
class AsyncLock {
 public:
  engine::runtime::Task<void> lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard guard(mutex_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      signal = std::make_shared<Signal>(executor, 1);
      waiters_.push_back(signal);
    }
    boost::system::error_code ec;
    co_await signal->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      // Cancelled while waiting: leave the queue, or pass on a lock handed over meanwhile.
      bool queued = false;
      {
        std::lock_guard guard(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
          if (*it == signal) {
            waiters_.erase(it);
            queued = true;
            break;
          }
        }
      }
      if (!queued) unlock();
      throw boost::system::system_error(ec);
    }
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->try_send(boost::system::error_code());
  }

  struct Guard {
    AsyncLock* lock;
    ~Guard() { lock->unlock(); }
  };

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Signal>> waiters_;
};


}  // namespace engine_search
