/*
 * Runs posted blocks and descriptor callbacks in turn on one thread. A post queues its block under
 * the mutex and then raises the eventfd, which ends the poll in the running loop. Each round
 * drains the queue, calls the idle function, waits, and then serves the ready descriptors. The
 * watch list, idle function and stop flag have no lock, so they belong to the loop's thread.
 */
#include "traybar/linux/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace traybar::stand_in {

MainLoop::MainLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainLoop::~MainLoop() { ::close(wake_); }

void MainLoop::post(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
  }
  const std::uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write needs no handling.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void MainLoop::watch(int fd, std::function<void()> callback) { watches_.push_back({fd, std::move(callback)}); }

void MainLoop::unwatch(int fd) {
  std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

bool MainLoop::runQueued() {
  bool ran = false;
  for (;;) {
    std::function<void()> block;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      // The block is moved out and run after the lock is released, so it can post again without
      // deadlock; such a block still runs in this same drain.
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    block();
    ran = true;
  }
}

void MainLoop::run() {
  while (!stopping_) {
    runQueued();
    if (idle_) idle_();
    if (stopping_) break;
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Reading resets the counter before the next drain. A post that lands after the read raises it
    // again, so the next poll returns at once and no block is left waiting.
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
    // Callbacks may change the watch list: look each ready descriptor up again before calling it.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (const auto& w : watches_) {
        if (w.fd != fds[i].fd) continue;
        auto callback = w.callback;  // a copy: the callback may unwatch itself
        callback();
        break;
      }
    }
  }
  // A stop made in a watch callback ends the loop before the next drain, so blocks queued by then
  // run here, without another idle call.
  runQueued();
}

}  // namespace traybar::stand_in
