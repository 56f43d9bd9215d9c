// Test double of the host: records what reaches the standard streams and the log, and holds the
// main queue until the test runs it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "traybar/core/host.h"

namespace traybar::core::testing {

class FakeHost : public Host {
 public:
  void log(std::string_view message) override {
    std::lock_guard lock(mutex_);
    logs.emplace_back(message);
  }
  bool writeStandardOutput(std::string_view bytes) override {
    if (!stdoutOpen) return false;
    out += bytes;
    return true;
  }
  void dispatchMain(std::function<void()> block) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
  }
  std::vector<Rect> screens() override { return screenList; }
  Rect mainScreen() override { return main; }
  Rect itemWindowFrame() override { return window; }
  std::string effectiveAppearanceName() override { return appearance; }

  // Runs queued blocks, also those they queue, until none is left.
  void runMain() {
    for (;;) {
      std::function<void()> block;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      block();
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(mutex_);
    return std::exchange(logs, {});
  }

  std::vector<std::string> logs;
  std::string out;
  bool stdoutOpen = true;
  std::vector<Rect> screenList{{0, 0, 1440, 900}};
  Rect main{0, 0, 1440, 900};
  Rect window{1200, 876, 16, 24};
  std::string appearance = "NSAppearanceNameAqua";

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace traybar::core::testing
