// A scripted telemetry sink for worker tests: records every batch, answers with the scripted
// results in turn (success when none is left), or never answers while `hang` is set (the wait
// still honours cancellation, so the worker's time-out can end it).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/api/beacon/sink.h"
#include "engine/runtime/timer.h"

namespace engine::api::beacon::testing {

class FakeSink final : public BeaconSink {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
    std::deque<SinkResult> results;
    bool hang = false;

    std::size_t batch_count() {
      std::lock_guard lock(mutex);
      return batches.size();
    }
    std::vector<std::string> batch(std::size_t i) {
      std::lock_guard lock(mutex);
      return batches.at(i);
    }
    // Waits (real time, bounded) until `n` batches arrived.
    bool wait_for_batches(std::size_t n) {
      for (int i = 0; i < 10000; ++i) {
        if (batch_count() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    }
  };

  explicit FakeSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<SinkResult> send(const BeaconBatch& batch) override {
    SinkResult result;
    bool hang = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->batches.emplace_back(batch.begin(), batch.end());
      hang = shared_->hang;
      if (!shared_->results.empty()) {
        result = shared_->results.front();
        shared_->results.pop_front();
      }
    }
    if (hang) co_await runtime::sleep_for(std::chrono::hours(24));
    co_return result;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace engine::api::beacon::testing
