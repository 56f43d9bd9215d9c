// A latch a test opens to let a server go on: the server holds a scripted step until the gate is
// open, so a test controls "the answer is late" without sleeping. Copies share one state; opening
// is permanent. Servers notice an opened gate within a few milliseconds.
#pragma once

#include <atomic>
#include <memory>

namespace mc::testing {

class Gate {
 public:
  Gate() : open_(std::make_shared<std::atomic<bool>>(false)) {}

  void open() { open_->store(true, std::memory_order_release); }
  bool is_open() const { return open_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace mc::testing
