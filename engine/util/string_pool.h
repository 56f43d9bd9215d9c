// A process-wide store of empty strings that keep their heap room, for texts made and dropped at a
// high rate (received frames, telemetry records): taking a kept string instead of a new one saves
// an allocation, and handing one back instead of freeing it saves a free. Bounded in how many
// strings it keeps and in the room of each, so a rare large text does not pin its room for good.
// Any thread; one lock per call.
//
//   std::string text = pool.take();       // empty; the room of a text given back, if any
//   text.assign(bytes, size);
//   ...                                    // the text moves on, owned like any string
//   pool.give_back(std::move(text));       // its bytes are no longer of use to anyone
//
// Only room travels: a string handed back is owned by nobody else (it was moved, never shared).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace engine::util {

class StringPool {
 public:
  // Keeps at most `limit` strings, each of a room of at most `room_limit` bytes.
  StringPool(std::size_t limit, std::size_t room_limit);

  // Whether `text`'s room is worth keeping: on the heap, and no more than the room limit.
  bool worth_keeping(const std::string& text) const noexcept;

  // A kept string (empty), or a new empty one.
  std::string take();
  // Moves up to `count` kept strings onto the end of `out`.
  void take_into(std::vector<std::string>& out, std::size_t count);

  // Keeps `text`'s room, emptied, when it is worth keeping and there is a place; otherwise `text`
  // is left as it was, to go with its owner.
  void give_back(std::string&& text) noexcept;
  // Moves the strings of [first, last), emptied, in while there are places; the rest stay where
  // they are. Each must be worth keeping.
  void give_back(std::string* first, std::string* last) noexcept;

  // Strings kept now.
  std::size_t size() const;

 private:
  const std::size_t limit_;
  const std::size_t room_limit_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;  // room for `limit_` made up front: a give-back never allocates
};

}  // namespace engine::util
