#include "engine-search/load/load.h"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine-search/index/search_index.h"
#include "engine/log/log.h"

namespace engine_search {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A lock for coroutines: a waiter parks on its own one-slot channel, which the holder fills when
// it hands the lock on. The signal is buffered, so a hand-over before the waiter parks is kept.
class AsyncLock {
 public:
  engine::runtime::Task<void> lock() {
    auto executor = co_await asio::this_coro::executor;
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
    co_await signal->async_receive(asio::redirect_error(asio::use_awaitable, ec));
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

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Signal>> waiters_;
};

AsyncLock g_load_lock;

struct Unlock {
  AsyncLock* lock;
  ~Unlock() { lock->unlock(); }
};

}  // namespace

LoadResult apply_security_list(request::SyncResult result) {
  if (!result) {
    LOG_ERROR("engine_search", "fail to load stock: {}", result.error());
    return std::unexpected(std::move(result.error()));
  }
  if (!result->has_value()) {
    LOG_DEBUG("engine_search", "no newer stock list found");
    return {};
  }
  std::vector<request::SecurityItem> items = std::move(**result);
  if (items.empty()) {
    LOG_DEBUG("engine_search", "skip empty stock list");
    return {};
  }
  auto built = index::build_search_index(index::make_schema(), items);
  if (!built) return std::unexpected(std::move(built.error()));
  index::publish_search_index(std::move(*built));
  return {};
}

engine::runtime::Task<LoadResult> load_security_index_with(std::function<request::SyncTask()> refresh) {
  co_await g_load_lock.lock();
  Unlock unlock{&g_load_lock};
  auto task = refresh();
  request::SyncResult result = co_await std::move(task);
  co_return apply_security_list(std::move(result));
}

engine::runtime::Task<LoadResult> load_security_index(std::shared_ptr<const engine::api::http::HttpClient> client, bool parse_local) {
  std::function<request::SyncTask()> refresh = [client = std::move(client), parse_local]() {
    return request::sync_security_list_file(client, parse_local);
  };
  auto task = load_security_index_with(std::move(refresh));
  co_return co_await std::move(task);
}

}  // namespace engine_search
