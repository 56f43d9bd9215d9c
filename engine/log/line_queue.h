// A bounded multi-producer queue of log lines that never waits: a push into a full queue fails at
// once. A ring of cells, each with a sequence number that says whose turn it is (producers claim a
// position with one compare-and-swap), so emitting threads never take a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace engine::log {

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Moves `line` in unless the queue is full (then `line` is left as it was).
  // Moves leave no buffer behind in the ring, so an idle queue holds no line memory.
  bool try_push(std::string& line) noexcept {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
      cell = &cells_[pos % capacity_];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    cell->line = std::move(line);
    cell->sequence.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Takes the oldest line into `out`, or returns false when the queue is empty.
  bool try_pop(std::string& out) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
      cell = &cells_[pos % capacity_];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(cell->line);
    cell->line = std::string();
    cell->sequence.store(pos + capacity_, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    std::string line;
  };

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace engine::log
