// `SharedRows<T>`: an immutable list shared between copies of a record, copied only when a copy
// changes it. A record snapshot then copies one pointer per list, and changing the snapshot's
// list (through `edit`) never shows in the original.
//
// `edit` clones the list unless this handle is its only owner. A list reachable by another
// thread is always held by at least one more handle (the record that thread holds), so a sole
// owner is never raced.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace engine::components::stock {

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

  // The list for changing: this handle's own.
  std::vector<T>& edit() {
    if (!rows_) {
      rows_ = std::make_shared<std::vector<T>>();
    } else if (rows_.use_count() > 1) {
      rows_ = std::make_shared<std::vector<T>>(*rows_);
    }
    return *rows_;
  }

  friend bool operator==(const SharedRows& a, const SharedRows& b) {
    return a.rows_ == b.rows_ || std::ranges::equal(a.view(), b.view());
  }
  friend bool operator==(const SharedRows& a, const std::vector<T>& b) { return std::ranges::equal(a.view(), b); }

 private:
  std::shared_ptr<std::vector<T>> rows_;
};

}  // namespace engine::components::stock
