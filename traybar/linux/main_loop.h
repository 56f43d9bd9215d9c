// The Linux program's main thread: a first-in, first-out queue of blocks that any thread may post
// to, and descriptors watched with poll(2). Blocks and watch callbacks all run on the thread that
// calls `run`, one at a time.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace traybar::stand_in {

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread.
  void post(std::function<void()> block);
  // Main thread. `callback` runs whenever `fd` is readable (or hung up); it may call `unwatch`.
  void watch(int fd, std::function<void()> callback);
  void unwatch(int fd);
  // Called after every round of blocks and callbacks, when the loop is about to wait again.
  void setIdle(std::function<void()> idle) { idle_ = std::move(idle); }

  // Runs until `stop`; blocks posted before that still run.
  void run();
  void stop() { stopping_ = true; }

 private:
  bool runQueued();

  int wake_ = -1;  // eventfd
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  struct Watch {
    int fd;
    std::function<void()> callback;
  };
  std::vector<Watch> watches_;
  std::function<void()> idle_;
  bool stopping_ = false;
};

}  // namespace traybar::stand_in
