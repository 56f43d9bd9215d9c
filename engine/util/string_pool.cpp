/*
 * Recycles string buffers through a mutex-guarded stack. Strings are emptied on the way in, so
 * both ways of taking hand them out as they are, from the most recently kept end. The reserve in
 * the constructor and the `limit_` checks together keep push_back from reallocating inside the
 * noexcept give-backs.
 */
#include "engine/util/string_pool.h"

#include <algorithm>
#include <iterator>

namespace engine::util {

StringPool::StringPool(std::size_t limit, std::size_t room_limit) : limit_(limit), room_limit_(room_limit) {
  kept_.reserve(limit_);
}

bool StringPool::worth_keeping(const std::string& text) const noexcept {
  // A short string lives inside the object: no room to keep.
  return text.capacity() > std::string().capacity() && text.capacity() <= room_limit_;
}

std::string StringPool::take() {
  std::string out;
  std::lock_guard lock(mutex_);
  if (!kept_.empty()) {
    out.swap(kept_.back());
    kept_.pop_back();
  }
  return out;
}

void StringPool::take_into(std::vector<std::string>& out, std::size_t count) {
  std::lock_guard lock(mutex_);
  // With 5 kept and a `count` of 3, `from` is index 2; a `count` above the size takes them all.
  const auto from = kept_.end() - static_cast<std::ptrdiff_t>(std::min(count, kept_.size()));
  out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(kept_.end()));
  kept_.erase(from, kept_.end());
}

void StringPool::give_back(std::string&& text) noexcept {
  if (!worth_keeping(text)) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() == limit_) return;
  text.clear();
  kept_.push_back(std::move(text));
}

void StringPool::give_back(std::string* first, std::string* last) noexcept {
  std::lock_guard lock(mutex_);
  // With a limit of 8 and 6 kept, only the first 2 of 5 strings move.
  const auto count = std::min(static_cast<std::ptrdiff_t>(limit_ - kept_.size()), last - first);
  for (std::string* it = first; it != first + count; ++it) {
    it->clear();
    kept_.push_back(std::move(*it));
  }
}

std::size_t StringPool::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace engine::util
