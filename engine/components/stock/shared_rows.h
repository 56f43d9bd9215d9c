// `SharedRows<T>`: an immutable list shared between copies of a record, copied only when a copy
// changes it. A record snapshot then copies one pointer per list, and changing the snapshot's
// list (through `edit`) never shows in the original.
//
// `edit` clones the list unless this handle is its only owner. A list reachable by another
// thread is always held by at least one more handle (the record that thread holds), so a sole
// owner is never raced.
#pragma once

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace engine::components::stock {

// The block behind a copy-on-write handle, for changing: made when the handle has none, cloned
// unless the handle is its only owner.
template <class T>
T& own_block(std::shared_ptr<T>& block) {
  if (!block) {
    block = std::make_shared<T>();
  } else if (block.use_count() > 1) {
    block = std::make_shared<T>(*block);
  } else {
    // The last other owner may have just let go on another thread: its reads come first.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *block;
}

template <class T>
class SharedRows {
 public:
  SharedRows() = default;
  SharedRows(std::vector<T> rows)  // NOLINT: implicit, a list reads as its rows
      : rows_(rows.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(rows))) {}
  SharedRows(std::initializer_list<T> rows) : SharedRows(std::vector<T>(rows)) {}

  std::size_t size() const noexcept { return rows_ ? rows_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const T* begin() const noexcept { return rows_ ? rows_->data() : nullptr; }
  const T* end() const noexcept { return begin() + size(); }
  const T& operator[](std::size_t i) const { return (*rows_)[i]; }
  const T& front() const { return rows_->front(); }
  const T& back() const { return rows_->back(); }
  std::span<const T> view() const noexcept { return {begin(), size()}; }

  // Whether this handle is the list's only owner, so that `edit` changes it where it lies.
  bool sole() const noexcept { return rows_ && rows_.use_count() == 1; }

  // The list for changing: this handle's own.
  std::vector<T>& edit() { return own_block(rows_); }

  friend bool operator==(const SharedRows& a, const SharedRows& b) {
    return a.rows_ == b.rows_ || std::ranges::equal(a.view(), b.view());
  }
  friend bool operator==(const SharedRows& a, const std::vector<T>& b) { return std::ranges::equal(a.view(), b); }

 private:
  std::shared_ptr<std::vector<T>> rows_;
};

}  // namespace engine::components::stock

namespace engine::components::stock {

// `SharedPart<T>`: a part of a record that is often empty or seldom changed, shared between copies
// of the record like `SharedRows` and copied only when a copy changes it. An empty handle holds no
// block and reads as `T{}`, so a part nobody filled costs one pointer.
template <class T>
class SharedPart {
 public:
  SharedPart() = default;
  SharedPart(T value) : part_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit, a part reads as its value

  const T& get() const noexcept { return part_ ? *part_ : empty(); }
  const T& operator*() const noexcept { return get(); }
  const T* operator->() const noexcept { return &get(); }
  // Whether the part has a block of its own (a filled part may still equal `T{}`).
  bool held() const noexcept { return part_ != nullptr; }

  // The part for changing: this handle's own, made on first use.
  T& edit() { return own_block(part_); }

 private:
  // Never destroyed: records may be read while the process exits.
  static const T& empty() {
    static const T* value = new T();
    return *value;
  }

  std::shared_ptr<T> part_;
};

}  // namespace engine::components::stock
