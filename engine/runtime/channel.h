// Channel<T>: a bounded multi-producer, single-consumer queue between tasks.
//
//   auto [tx, rx] = Channel<Event>(64);
//   co_await tx.send(e);                 // waits while the buffer is full
//   while (auto e = co_await rx.receive()) handle(*e);   // ends when every sender is gone
//
// Rules:
// - `send` waits while the buffer is full. It fails at once, handing the value back, when the
//   receiver is gone or closed (also while it waits).
// - `receive` yields the buffered values in order; it ends (empty optional) when every sender is
//   gone and the buffer is empty.
// - Dropping the receiver drops the buffered values and fails every waiting send; `close()` only
//   refuses new values and still lets the buffered ones be received.
// - `Sender::closed()` completes when the receiver is gone or closed; `ReceiverGone(tx)` is the
//   same wait as a select arm (`select(rx, ticks, ReceiverGone(tx))`).
// Senders are copyable (each copy counts as a sender); the receiver is move-only. Every wait
// honours Asio cancellation: a cancelled `send` keeps nothing, a cancelled `receive` takes nothing.
//
// An unbounded channel (`Channel<T>(unbounded)`) has no buffer limit: `send` never waits and
// `try_send` fails only when the receiver is gone or closed. For command queues whose producers
// must never block and whose consumer keeps up over time.
//
// Quiet sends (`try_send_each_quietly`) queue like `try_send_each` but leave a parked receiver
// asleep until the buffer holds the receiver's quiet mark (`Receiver::set_quiet_mark`, 1 unless
// set, so by default they wake as any send does). For a consumer that only collects what it is
// sent until something else wakes it (a timer, a later ordinary send, the last sender leaving).
//
// The buffer is a ring that grows by doubling up to the capacity and keeps its slots while it is
// drained and refilled, so a steady flow allocates nothing: with a list of blocks, the sender's
// thread would allocate a block every few values and the receiver's thread free it, a cross-thread
// free per few messages. After a burst it gives its slots back as it drains, halving whenever it
// is at most a quarter full, down to about 32 KiB of slots. A value type whose move may throw
// keeps a deque instead, which never moves the values it holds, so a throwing move never loses one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/runtime/fault.h"
#include "engine/runtime/poll.h"

namespace engine::runtime {

// The value of a failed send, handed back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Reason { full, closed };
  Reason reason;
  T value;
};

enum class TryReceiveError { empty, disconnected };

// Tag of the unbounded mode.
struct Unbounded {};
inline constexpr Unbounded unbounded{};

namespace detail {

// The ring behind a channel of values whose move cannot throw: values in order from `front()`,
// in slots allocated on first use, grown by doubling up to `limit` when full, and halved when a
// `pop_front` leaves them at most a quarter used while there are more than `keep_slots()`.
// The halving keeps half the slots empty, so a size near the edge never reallocates on each turn.
template <class T>
class Ring {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  explicit Ring(std::size_t limit) noexcept : limit_(std::max<std::size_t>(limit, 1)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    release_slots();
  }

  // Slots a ring keeps however far it drains: about 32 KiB, and never fewer than the first
  // allocation.
  static constexpr std::size_t keep_slots() noexcept {
    return std::max<std::size_t>(first_slots, (std::size_t{32} << 10) / sizeof(T));
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t slots() const noexcept { return count_; }
  T& front() noexcept { return slots_[head_]; }

  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

  // Leaves the values as they were when the allocation or the construction throws.
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == count_) reallocate(count_ == 0 ? std::min(first_slots, limit_) : grown());
    std::size_t tail = head_ + size_;
    if (tail >= count_) tail -= count_;
    std::construct_at(slots_ + tail, std::forward<Args>(args)...);
    ++size_;
  }

  void pop_front() noexcept {
    std::destroy_at(slots_ + head_);
    if (++head_ == count_) head_ = 0;
    --size_;
    if (count_ > keep_slots() && size_ <= count_ / 4) {
      // Giving slots back is only an economy: without memory for the smaller ring, keep these.
      try {
        reallocate(std::max(keep_slots(), count_ / 2));
      } catch (const std::bad_alloc&) {
      }
    }
  }

  // Exchanges the values and their slots; each ring keeps its limit.
  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(count_, other.count_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // About 512 bytes of slots first, at least 4.
  static constexpr std::size_t first_slots = std::max<std::size_t>(4, 512 / sizeof(T));

  // Twice the slots, no more than the limit unless already there (a channel never pushes past
  // its capacity, so that only guards the ring's own invariant).
  std::size_t grown() const noexcept { return std::max(std::min(count_ * 2, limit_), count_ + 1); }

  // Moves the values, in order, to `count` new slots (at least `size_`).
  void reallocate(std::size_t count) {
    T* fresh = std::allocator<T>().allocate(count);
    for (std::size_t i = 0, at = head_; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(slots_[at]));
      std::destroy_at(slots_ + at);
      if (++at == count_) at = 0;
    }
    release_slots();
    slots_ = fresh;
    count_ = count;
    head_ = 0;
  }

  void clear() noexcept {
    for (; size_ > 0; --size_) {
      std::destroy_at(slots_ + head_);
      if (++head_ == count_) head_ = 0;
    }
    head_ = 0;
  }

  void release_slots() noexcept {
    if (slots_) std::allocator<T>().deallocate(slots_, count_);
    slots_ = nullptr;
    count_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t count_ = 0;  // slots
  std::size_t head_ = 0;   // slot of the front value
  std::size_t size_ = 0;   // values
  std::size_t limit_;      // most slots ever allocated: the channel's capacity
};

template <class T>
using ChannelBuffer = std::conditional_t<std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>,
                                         Ring<T>, std::deque<T>>;

template <class T>
ChannelBuffer<T> make_channel_buffer(std::size_t capacity) {
  if constexpr (std::is_same_v<ChannelBuffer<T>, Ring<T>>) {
    return Ring<T>(capacity);
  } else {
    return std::deque<T>();
  }
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : buffer(make_channel_buffer<T>(capacity)), capacity(capacity) {}

  std::mutex mutex;
  ChannelBuffer<T> buffer;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t quiet_mark = 1;  // buffered values at which a quiet send wakes the receiver
  bool receiver_alive = true;
  bool closed = false;  // the receiver refuses new values
  WaitQueue receive_waiters;
  WaitQueue send_waiters;
  WaitQueue closed_waiters;

  bool accepting() const noexcept { return receiver_alive && !closed; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class ReceiverGone;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then queues `value`. Fails at once with the value when the receiver is gone.
  Task<std::expected<void, SendError<T>>> send(T value) {
    using Result = std::expected<void, SendError<T>>;
    auto state = state_;
    return detail::poll_ready<Result>(
        [state, value = std::optional<T>(std::move(value))](const detail::WakerPtr& w) mutable
        -> std::optional<Result> {
          std::unique_lock lock(state->mutex);
          if (!state->accepting()) return Result(std::unexpect, SendError<T>{std::move(*value)});
          if (state->buffer.size() < state->capacity) {
            state->buffer.push_back(std::move(*value));
            state->receive_waiters.wake_one();
            return Result();
          }
          if (w) state->send_waiters.add(w);
          return std::nullopt;
        });
  }

  // Queues `value` when there is room now.
  std::expected<void, TrySendError<T>> try_send(T value) {
    using E = TrySendError<T>;
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting()) return std::unexpected(E{E::Reason::closed, std::move(value)});
    if (state_->buffer.size() >= state_->capacity) return std::unexpected(E{E::Reason::full, std::move(value)});
    state_->buffer.push_back(std::move(value));
    state_->receive_waiters.wake_one();
    return {};
  }

  // Queues the values of [first, last), in order, while there is room now, under one lock and with
  // one wake-up of the receiver: `try_send` of each in turn, with the hand-off paid once. Returns
  // how many were queued (moved from); the rest are left as they were.
  template <class It>
  std::size_t try_send_each(It first, It last) {
    return queue_each(first, last, /*quietly=*/false);
  }

  // `try_send_each` without waking the receiver, unless the buffer then holds at least the
  // receiver's quiet mark. Returns how many were queued.
  template <class It>
  std::size_t try_send_each_quietly(It first, It last) {
    return queue_each(first, last, /*quietly=*/true);
  }

  // Completes when the receiver is gone or closed.
  Task<void> closed() {
    auto state = state_;
    auto attempt = [state](const detail::WakerPtr& w) -> std::optional<bool> {
      std::lock_guard lock(state->mutex);
      if (!state->accepting()) return true;
      if (w) state->closed_waiters.add(w);
      return std::nullopt;
    };
    co_await detail::poll_ready<bool>(std::move(attempt));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }

  // The buffer limit; the largest std::size_t for an unbounded channel.
  std::size_t capacity() const noexcept { return state_->capacity; }
  bool is_unbounded() const noexcept { return state_->capacity == std::numeric_limits<std::size_t>::max(); }

  // True when both handles belong to the same channel.
  bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }

 private:
  // Queues what fits of [first, last) under one lock, and wakes the receiver when something was
  // queued (`quietly`: only once the buffer holds the receiver's quiet mark).
  template <class It>
  std::size_t queue_each(It first, It last, bool quietly) {
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting()) return 0;
    std::size_t queued = 0;
    for (; first != last && state_->buffer.size() < state_->capacity; ++first, ++queued)
      state_->buffer.push_back(std::move(*first));
    if (queued > 0 && (!quietly || state_->buffer.size() >= state_->quiet_mark)) state_->receive_waiters.wake_one();
    return queued;
  }

  template <class U>
  friend struct Channel;
  friend class ReceiverGone<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receive_waiters.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; empty when every sender is gone and the buffer is empty.
  Task<std::optional<T>> receive() {
    auto state = state_;
    return detail::poll_ready<std::optional<T>>(
        [state](const detail::WakerPtr& w) -> std::optional<std::optional<T>> { return poll(*state, w); });
  }

  std::expected<T, TryReceiveError> try_receive() {
    auto r = poll(*state_, nullptr);
    if (!r) return std::unexpected(TryReceiveError::empty);
    if (!*r) return std::unexpected(TryReceiveError::disconnected);
    return std::move(**r);
  }

  // Refuses new values (senders fail from now on); the buffered ones can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->receive_waiters.wake_all();
    state_->send_waiters.wake_all();
    state_->closed_waiters.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  // How many buffered values make a quiet send wake this receiver (at least 1, at most the
  // capacity). A receiver that sets it looks at the buffer again before it next waits.
  void set_quiet_mark(std::size_t mark) {
    std::lock_guard lock(state_->mutex);
    state_->quiet_mark = std::clamp<std::size_t>(mark, 1, state_->capacity);
  }

  // Select support: the result of one attempt (see select.h).
  using select_value = std::optional<T>;
  std::optional<select_value> poll_select(const detail::WakerPtr& w) { return poll(*state_, w); }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Outer empty: nothing yet (registered when `w` is given); inner empty: the channel ended.
  static std::optional<std::optional<T>> poll(detail::ChannelState<T>& s, const detail::WakerPtr& w) {
    std::lock_guard lock(s.mutex);
    if (!s.buffer.empty()) {
      std::optional<T> v(std::move(s.buffer.front()));
      s.buffer.pop_front();
      s.send_waiters.wake_one();
      return std::optional<std::optional<T>>(std::move(v));
    }
    if (s.senders == 0 || s.closed) return std::optional<std::optional<T>>(std::in_place);
    if (w) s.receive_waiters.add(w);
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    auto dropped = detail::make_channel_buffer<T>(0);  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
      state_->send_waiters.wake_all();
      state_->closed_waiters.wake_all();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Select support: an arm that is ready once the channel's receiver is gone or closed, as
// `Sender::closed()`. It holds the channel's state, not a sender, so it keeps no channel open.
template <class T>
class ReceiverGone {
 public:
  using select_value = std::monostate;
  explicit ReceiverGone(const Sender<T>& sender) : state_(sender.state_) {}

  std::optional<std::monostate> poll_select(const detail::WakerPtr& w) {
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting()) return std::monostate{};
    if (w) state_->closed_waiters.add(w);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel of `capacity` (at least 1) buffered values: the first sender and the receiver.
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity, std::source_location where = std::source_location::current())
      : Channel(make_state(capacity, where)) {}
  // A channel without a buffer limit.
  explicit Channel(Unbounded) : Channel(std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max())) {}

  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state) : sender(state), receiver(state) {}
  static std::shared_ptr<detail::ChannelState<T>> make_state(std::size_t capacity, std::source_location where) {
    if (capacity == 0) fault("channel capacity must be non-zero", where);
    return std::make_shared<detail::ChannelState<T>>(capacity);
  }
};

}  // namespace engine::runtime
