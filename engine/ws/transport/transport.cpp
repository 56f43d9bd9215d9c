#include "engine/ws/transport/transport.h"

#include <atomic>
#include <deque>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/runtime.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timer.h"
#include "engine/runtime/watch.h"
#include "engine/util/base64.h"
#include "engine/ws/transport/heartbeat.h"
#include "engine/ws/transport/socket_impl.h"

namespace engine::ws::transport {

namespace asio = boost::asio;
using runtime::Task;

namespace {
constexpr std::string_view log_target = "engine::ws::transport::native";
// The most messages one read's completion takes up at once: those that came with the read and are
// already in memory. Bounds what waits beside a full event channel.
constexpr std::size_t read_batch = 32;
// The most queued messages that go out in one write, and the most bytes held back for it.
constexpr std::size_t gather_count = 64;
constexpr std::size_t gather_bytes = std::size_t{64} << 10;
}

namespace detail {

// Where a handle's send hands a message straight to the task's socket; implemented by the task.
class DirectWriter {
 public:
  // On the task's strand: starts writing `m` when the socket is idle and nothing is queued before
  // it, and then takes it; false leaves `m` alone.
  virtual bool write_now(WsMessage& m) = 0;

 protected:
  ~DirectWriter() = default;
};

// Shared by the handles and the task: the way to force the task's end from outside, and the way
// a send skips the command channel.
struct TransportControl {
  std::atomic<bool> forced{false};
  runtime::WatchSender<bool> force_tx;
  std::mutex mutex;
  // Under `mutex`: set when the task starts, let go when the task goes. The handles may outlive the
  // task's context (a loop context destroyed at its environment's end); a strand of a context that
  // is gone must not be kept, let alone used or destroyed, by them.
  asio::any_io_executor strand;
  std::weak_ptr<WsSocket> socket;
  // Set once `strand` is, cleared when the task ends or goes.
  std::atomic<bool> direct_open{false};
  DirectWriter* writer = nullptr;  // touched only on the strand

  explicit TransportControl(runtime::WatchSender<bool> tx) : force_tx(std::move(tx)) {}

  // A send from a thread running the strand's context while the task is idle (a worker of the
  // runtime, or the loop thread of a polled context): the strand is entered right here (a dispatch
  // runs inline when the strand is free and the caller runs its context) and the write starts at
  // once, with no hand-off to the task and back. Anything else - the strand busy, the task in a
  // turn, a write in progress, commands queued - leaves the message to the channel, which keeps
  // the order and the back-pressure of the queue.
  bool write_now(WsMessage& m);

  void force() {
    if (forced.exchange(true)) return;
    force_tx.send_replace(true);
    std::lock_guard lock(mutex);
    if (!strand) return;
    asio::post(strand, [weak = socket] {
      if (auto s = weak.lock()) s->shutdown();
    });
  }
};

namespace {

// The attempt of this thread's `write_now` that is entering a strand now. A handler that the
// dispatch did not run inline (it runs later, on any thread) finds another attempt or none here
// and does nothing.
struct DirectAttempt {
  DirectWriter** writer;
  WsMessage* message;
  std::uint64_t serial;
  bool taken = false;
};
thread_local DirectAttempt* entering = nullptr;
thread_local std::uint64_t attempt_serial = 0;

// True when this thread is running the context under `strand` now, where a dispatch to a free
// strand runs inline; elsewhere the dispatch would only queue a handler that finds nothing to do.
bool runs_context_of(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor().running_in_this_thread();
  return runtime::on_engine_worker();
}

}  // namespace

bool TransportControl::write_now(WsMessage& m) {
  if (m.kind != WsMessage::Kind::Text && m.kind != WsMessage::Kind::Binary) return false;
  if (!direct_open.load(std::memory_order_acquire) || forced.load(std::memory_order_relaxed)) return false;
  asio::any_io_executor target;
  {
    std::lock_guard lock(mutex);
    target = strand;
  }
  if (!target || !runs_context_of(target)) return false;
  DirectAttempt attempt{&writer, &m, ++attempt_serial};
  DirectAttempt* const outer = std::exchange(entering, &attempt);
  asio::dispatch(target, [slot = &entering, serial = attempt.serial] {
    // Another thread's slot is never read: it belongs to that thread.
    if (slot != &entering) return;
    DirectAttempt* a = entering;
    if (!a || a->serial != serial) return;
    if (DirectWriter* w = *a->writer) a->taken = w->write_now(*a->message);
  });
  entering = outer;
  return attempt.taken;
}

}  // namespace detail

std::string close_frame_text(const std::optional<CloseFrame>& frame) {
  if (!frame) return "Close(none)";
  return fmt::format("Close(code {}, reason \"{}\")", frame->code, frame->reason);
}

namespace {

std::string payload_for_log(const WsMessage& m) {
  if (m.secret) return "[[REDACTED]]";
  if (m.kind == WsMessage::Kind::Close) return m.close ? util::base64_encode(m.close->reason) : std::string();
  return util::base64_encode(m.payload);
}

beacon::SentKind sent_kind(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::Text:
    case WsMessage::Kind::Binary: return beacon::SentKind::Data;
    case WsMessage::Kind::Ping: return beacon::SentKind::Ping;
    case WsMessage::Kind::Pong: return beacon::SentKind::Pong;
    case WsMessage::Kind::Close: return beacon::SentKind::Other;
  }
  return beacon::SentKind::Other;
}

// The task's one waker for its whole life. It is registered with every source the task waits on
// (the force watch, the command channel, the heartbeat interval) and is also where a completed
// read lands, so a turn costs no allocation, no registry entry and no hand-off beyond the one
// resumption of the task. Only the task's strand parks and resumes it; `wake` may come from any
// thread.
//
// A data frame that completes while the task is parked with nothing due is handed up right in the
// read's completion, and the next read starts there too, without resuming the task: the task
// would only forward the frame, and its turn (the look at every source, the park) would sit
// between the frame and its consumer. Any other frame, and a data frame that finds the task busy
// or the event channel full, goes to the task, which keeps the priorities of its turns and the
// back-pressure of the channel.
class TaskWake final : public runtime::detail::Waker, public std::enable_shared_from_this<TaskWake> {
 public:
  // What a frame needs to be handed up without the task; set once before the first read, dropped
  // at the task's end.
  struct Delivery {
    runtime::Sender<TransportEvent> events;
    std::shared_ptr<WsSocket> socket;
    std::shared_ptr<beacon::ConnectionStats> stats;
    std::shared_ptr<detail::TransportControl> control;
    std::shared_ptr<runtime::Instant> last_activity;
    std::shared_ptr<FrameTap> tap;
  };

  explicit TaskWake(asio::any_io_executor strand)
      // Parked, the task counts as outstanding work of its context, like any pending wait.
      : strand_(asio::prefer(std::move(strand), asio::execution::outstanding_work.tracked)) {}

  // On the strand, before the first read.
  void set_delivery(Delivery delivery) {
    std::lock_guard lock(mutex_);
    socket_ = delivery.socket;
    delivery_.emplace(std::move(delivery));
  }

  // On the strand: starts the socket's read; its completion lands in `read_done`. The callback
  // holds the waker, and the waker the socket (past the task's end too), so the socket outlives
  // the read.
  void start_read() {
    auto done = [wake = shared_from_this()](ReadResult r) {
      MC_STAGE(ws_read);
      wake->read_done(std::move(r));
    };
    socket_->start_read(std::move(done));
  }

  bool wake() override {
    std::unique_lock lock(mutex_);
    if (done_) return false;
    woken_ = true;
    if (!parked_) return true;
    auto resume = take_parked();
    lock.unlock();
    // A continuation of the waking handler (see runtime.h): never inline, the waker holds its
    // source's lock.
    asio::defer(strand_, std::move(resume));
    return true;
  }

  bool finished() const override {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // On the strand, before the turn looks at its sources: a wake-up from here on counts.
  void begin_turn() {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }

  // Initiation of the task's wait: parks it until a wake-up, or resumes it soon when one has come
  // since `begin_turn`.
  template <class Handler>
  void park(Handler handler) {
    std::unique_lock lock(mutex_);
    if (woken_ || done_) {
      lock.unlock();
      asio::post(strand_, std::move(handler));
      return;
    }
    parked_.emplace(std::move(handler));
    runtime::detail::parked_operations.fetch_add(1, std::memory_order_acq_rel);
  }

  // Where the socket's completions run (see `TransportTask::run`): on the strand, or straight on
  // a polled context's one thread. A frame or a write's end that the task must see resumes it in
  // the strand: right here when the completion runs there, else inline when the strand is free (on
  // that one thread it always is between handlers).
  void resume_on_strand(std::move_only_function<void()> resume) { asio::dispatch(strand_, std::move(resume)); }

  // A completed read. A data frame is turned into its event here (see above), together with the
  // messages that came with it and can be had without waiting (up to `read_batch`): they go up
  // with one hand-off, one wake of the consumer. Whatever the task must see wakes it, and the
  // parked task resumes right here, inside the read's own completion, instead of in a handler of
  // its own.
  void read_done(ReadResult r) {
    std::unique_lock lock(mutex_);
    if (done_ || !delivery_) return;
    if (r.kind == ReadResult::Kind::Text || r.kind == ReadResult::Kind::Binary) {
      // `delivery_` changes only on the strand, which never runs beside this (see above).
      Delivery& d = *delivery_;
      const bool task_idle = parked_ && !woken_ && !awaits_write_;
      lock.unlock();
      if (d.control->forced.load()) return;  // a forced end drops what it was handing up
      *d.last_activity = runtime::EngineClock::now();
      batch_.clear();
      std::optional<ReadResult> tail;  // a close or an error met while taking what was there
      for (;;) {
        if (r.kind == ReadResult::Kind::Binary && d.stats) beacon::count_received(*d.stats, r.data);
        batch_.push_back(r.kind == ReadResult::Kind::Text ? TransportEvent::text(std::move(r.data))
                                                         : TransportEvent::binary(std::move(r.data)));
        if (batch_.size() == read_batch || !d.socket->read_buffered(r)) break;
        if (r.kind != ReadResult::Kind::Text && r.kind != ReadResult::Kind::Binary) {
          tail.emplace(std::move(r));
          break;
        }
      }
      std::size_t sent = 0;
      if (task_idle && !tail) {
        // Frames the tap takes leave from the front; from the first it leaves on, the frames go up
        // through the channel, so none overtakes a frame read before it.
        if (d.tap)
          while (sent < batch_.size() && d.tap->try_take(batch_[sent])) ++sent;
        sent += d.events.try_send_each(batch_.begin() + static_cast<std::ptrdiff_t>(sent), batch_.end());
        // Handed up, or dropped because nobody takes events any more (as the task does).
        if (sent == batch_.size() || d.events.is_closed()) {
          start_read();  // the frames are up: the next one may come
          return;
        }
      }
      lock.lock();
      if (done_) return;
      for (auto it = batch_.begin() + static_cast<std::ptrdiff_t>(sent); it != batch_.end(); ++it)
        events_.push_back(std::move(*it));
      if (tail) read_ = std::move(tail);
    } else {
      read_ = std::move(r);
    }
    woken_ = true;
    if (!parked_) return;
    auto resume = take_parked();
    lock.unlock();
    resume_on_strand(std::move(resume));
  }

  // On the strand.
  std::optional<ReadResult> take_read() {
    std::lock_guard lock(mutex_);
    return std::exchange(read_, std::nullopt);
  }

  // On the strand: the next received frame's event that the task hands up (waiting for room when
  // the channel is full); the next read starts once none is left (`input_left`).
  std::optional<TransportEvent> take_event() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    std::optional<TransportEvent> event(std::move(events_.front()));
    events_.pop_front();
    return event;
  }

  // On the strand: frames or a close or an error still left to the task.
  bool input_left() const {
    std::lock_guard lock(mutex_);
    return !events_.empty() || read_.has_value();
  }

  // On the strand: true when the task is parked with nothing due, so a write may start beside it.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return parked_ && !woken_ && !done_ && !writing_ && !write_error_;
  }

  // On the strand: a write has started (by the task or by a send).
  void write_begins() {
    std::lock_guard lock(mutex_);
    writing_ = true;
  }

  bool writing() const {
    std::lock_guard lock(mutex_);
    return writing_;
  }

  // Where the socket's completions run: the write has ended. A task waiting for it resumes right here; a failed write
  // that a send started wakes the task the same way, to hand the failure up. A write that went
  // well while the task waits for something else costs the task nothing.
  void write_done(std::optional<std::string> error) {
    std::unique_lock lock(mutex_);
    if (done_) return;
    writing_ = false;
    if (error) write_error_ = std::move(error);
    if (!error && !awaits_write_) return;
    awaits_write_ = false;
    woken_ = true;
    if (!parked_) return;
    auto resume = take_parked();
    lock.unlock();
    resume_on_strand(std::move(resume));
  }

  // On the strand: the failure of the last write, once.
  std::optional<std::string> take_write_error() {
    std::lock_guard lock(mutex_);
    return std::exchange(write_error_, std::nullopt);
  }

  // Initiation of the task's wait for the write in progress; resumes soon when there is none.
  // Other wake-ups resume it too (the caller looks again).
  template <class Handler>
  void park_for_write(Handler handler) {
    std::unique_lock lock(mutex_);
    if (!writing_ || done_) {
      lock.unlock();
      asio::post(strand_, std::move(handler));
      return;
    }
    awaits_write_ = true;
    parked_.emplace(std::move(handler));
    runtime::detail::parked_operations.fetch_add(1, std::memory_order_acq_rel);
  }

  // The task's context shuts down with the task parked here: the parked resumption holds the
  // task's frame and the frame holds this waker, so nothing else would ever let go of either. The
  // resumption is destroyed (with the frame, the task and its hold on the socket) instead.
  void abandon() {
    std::optional<std::move_only_function<void()>> parked;  // destroyed after the lock
    std::optional<Delivery> dropped;
    std::lock_guard lock(mutex_);
    done_ = true;
    if (parked_) parked.emplace(take_parked());
    read_.reset();
    events_.clear();
    dropped.swap(delivery_);
  }

  // The task has ended: wake-ups and reads are dropped from now on.
  void finish() {
    std::optional<Delivery> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    done_ = true;
    read_.reset();
    events_.clear();
    dropped.swap(delivery_);
  }

 private:
  // Under `mutex_`.
  std::move_only_function<void()> take_parked() {
    auto resume = std::move(*parked_);
    parked_.reset();
    runtime::detail::parked_operations.fetch_sub(1, std::memory_order_acq_rel);
    return resume;
  }

  mutable std::mutex mutex_;
  asio::any_io_executor strand_;
  std::optional<std::move_only_function<void()>> parked_;
  std::optional<ReadResult> read_;     // a close or an error of the socket
  std::deque<TransportEvent> events_;   // data frames left to the task, in order
  std::vector<TransportEvent> batch_;   // the frames of one read's completion (kept for its room)
  std::optional<Delivery> delivery_;
  std::shared_ptr<WsSocket> socket_;  // set with `delivery_`, kept for the reads in flight
  std::optional<std::string> write_error_;
  bool woken_ = false;
  bool done_ = false;
  bool writing_ = false;
  bool awaits_write_ = false;
};

// The limit on one write, as one timer for the task's life: armed at a write's start when it is
// not armed yet, and at expiry either shutting the socket (the write in progress is over the
// limit) or re-armed for the write in progress. Re-arming the timer for every message would cost a
// timer update (a system call) per message. Touched only on the task's strand, or beside it on the
// one thread of its polled context.
struct WriteWatch {
  WriteWatch(asio::any_io_executor strand, std::weak_ptr<WsSocket> socket) : timer(std::move(strand)), socket(std::move(socket)) {}

  runtime::Timer timer;
  std::weak_ptr<WsSocket> socket;
  std::optional<runtime::Instant> started;  // the write in progress
  bool armed = false;
  bool expired = false;
  bool ended = false;

  static void arm(const std::shared_ptr<WriteWatch>& self, runtime::Instant at) {
    self->armed = true;
    self->timer.expires_at(at);
    // A peer that stops reading must not freeze the task: past the limit the socket is shut, which
    // fails the write (Beast's operations are not relied on to honour cancellation).
    self->timer.async_wait([self](boost::system::error_code) {
      self->armed = false;
      if (self->ended || !self->started) return;
      const auto limit = *self->started + write_time_limit;
      if (runtime::EngineClock::now() < limit) {
        arm(self, limit);
        return;
      }
      self->expired = true;
      if (auto s = self->socket.lock()) s->shutdown();
    });
  }

  static void write_starts(const std::shared_ptr<WriteWatch>& self) {
    self->started = runtime::EngineClock::now();
    self->expired = false;
    if (!self->armed) arm(self, *self->started + write_time_limit);
  }

  void end() {
    ended = true;
    if (armed) timer.cancel();
  }
};

// Listed with the pending waits of the task's context while the task lives, so that the context's
// shutdown reaches a task parked in its own waker (which no Asio queue holds).
class ShutdownGuard final : public runtime::detail::Abandonable, public std::enable_shared_from_this<ShutdownGuard> {
 public:
  ShutdownGuard(std::weak_ptr<TaskWake> wake, runtime::detail::PendingOps& pending) : wake_(std::move(wake)), pending_(pending) {
    pending_.add(this);
  }
  ~ShutdownGuard() override { pending_.remove(this); }
  void abandon() override {
    if (auto wake = wake_.lock()) wake->abandon();
  }
  std::shared_ptr<Abandonable> lock_self() override { return weak_from_this().lock(); }

 private:
  std::weak_ptr<TaskWake> wake_;
  runtime::detail::PendingOps& pending_;
};

class TransportTask final : public detail::DirectWriter {
 public:
  TransportTask(std::shared_ptr<WsSocket> socket, runtime::Receiver<WsMessage> commands,
                runtime::Sender<TransportEvent> events, std::shared_ptr<beacon::ConnectionStats> stats,
                std::shared_ptr<detail::TransportControl> control, runtime::WatchReceiver<bool> force_rx,
                std::shared_ptr<FrameTap> tap)
      : socket_(std::move(socket)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        stats_(std::move(stats)),
        control_(std::move(control)),
        force_rx_(std::move(force_rx)),
        tap_(std::move(tap)),
        // The heartbeat's clock starts with the transport, not with the task's first turn.
        last_activity_(std::make_shared<runtime::Instant>(runtime::EngineClock::now())),
        // Beside the task: `start_transport` spawns it from where this is made.
        ticks_(runtime::spawn_executor(), heartbeat_period) {}

  // Also when the task's frame goes unrun (its context destroyed with the transport open), here,
  // while the context is still there: nothing reaches this task or its strand through the handles
  // from now on.
  ~TransportTask() {
    control_->direct_open.store(false, std::memory_order_release);
    std::lock_guard lock(control_->mutex);
    control_->writer = nullptr;
    control_->strand = asio::any_io_executor();
  }

  Task<void> run() {
    auto strand = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(control_->mutex);
      control_->strand = strand;
      control_->socket = socket_;
    }
    if (control_->forced) {
      socket_->shutdown();
      co_return;
    }
    socket_->bind_executor(completion_executor(strand));
    socket_->set_control_callback([activity = last_activity_](ControlKind kind, std::string_view payload) {
      *activity = runtime::EngineClock::now();
      log_control_frame(kind, payload);
    });

    wake_ = std::make_shared<TaskWake>(strand);
    guard_ = std::make_shared<ShutdownGuard>(
        wake_, asio::use_service<runtime::detail::PendingOps>(asio::query(strand, asio::execution::context)));
    wake_->set_delivery({events_, socket_, stats_, control_, last_activity_, tap_});
    write_watch_ = std::make_shared<WriteWatch>(strand, socket_);
    write_end_ = std::make_shared<const WriteEnd>(WriteEnd{wake_, write_watch_, socket_});
    start_read();
    control_->writer = this;
    control_->direct_open.store(true, std::memory_order_release);

    co_await loop();

    // The end: nothing more is read, the socket shuts (no close frame here).
    control_->direct_open.store(false, std::memory_order_release);
    control_->writer = nullptr;
    wake_->finish();
    write_watch_->end();
    socket_->set_control_callback(nullptr);
    socket_->shutdown();
  }

 private:
  static void log_control_frame(ControlKind kind, std::string_view payload) {
    if (kind == ControlKind::Ping) {
      if (auto ms = decode_ping_payload(payload))
        LOG_DEBUG(log_target, "receive websocket ping message: {}", local_time_text(*ms));
      else
        LOG_ERROR(log_target, "fail to decode ping message: {}", util::base64_encode(payload));
    } else if (kind == ControlKind::Pong) {
      if (auto ms = decode_pong_payload(payload))
        LOG_INFO(log_target, "receive websocket pong message: {}", local_time_text(*ms));
      else
        LOG_ERROR(log_target, "fail to decode pong message: {}", util::base64_encode(payload));
    }
  }

  // The executor of the socket's completions. On a polled context one loop thread runs every
  // handler, so a completion can never run beside the task's own: it goes straight to the context,
  // without a pass through the strand's queue for every frame read or written. Anywhere else (the
  // runtime's workers) the strand keeps them apart.
  static asio::any_io_executor completion_executor(const asio::any_io_executor& strand) {
    if (!runtime::PolledContext::in_turn()) return strand;
    const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>();
    if (!s || !s->get_inner_executor().running_in_this_thread()) return strand;
    return s->get_inner_executor();
  }

  bool forced() const { return control_->forced.load(); }

  // Hands one event up, waiting for room; a forced end drops it. False when forced.
  Task<bool> hand_up(TransportEvent event) {
    using namespace asio::experimental::awaitable_operators;
    if (forced()) co_return false;
    auto attempt = events_.try_send(std::move(event));
    if (attempt) co_return true;
    if (attempt.error().reason == runtime::TrySendError<TransportEvent>::Reason::closed) co_return true;  // dropped silently
    // Written once the task is committed to this hand-up: until there is room (or a forced end) it
    // takes no command, which is what a stuck transport looks like from outside.
    LOG_TRACE(log_target, "websocket event channel is full, wait for room");
    auto send = events_.send(std::move(attempt.error().value));
    auto force = force_rx_.changed();
    auto r = co_await (std::move(send) || std::move(force));
    co_return r.index() == 0 && !forced();
  }

  // On the strand, from a handle's send: see `DirectWriter`. Only when the task is parked with
  // nothing to do, so the priorities of its turns are kept, and only when the queue is empty, so
  // the message does not overtake one queued before it.
  bool write_now(WsMessage& m) override {
    if (commands_closed_ || close_sent_ || forced() || !wake_->idle() || commands_.size() != 0) return false;
    LOG_DEBUG(log_target, "send message to websocket: {}", payload_for_log(m));
    start_write(std::move(m));
    return true;
  }

  // One write at a time; its end lands in the waker, like a read's.
  void start_write(WsMessage m) {
    if (stats_) beacon::count_sent(*stats_, sent_kind(m));
    WriteWatch::write_starts(write_watch_);
    wake_->write_begins();
    socket_->start_write(std::move(m), [end = write_end_](std::optional<std::string> error) {
      MC_STAGE(ws_written);
      end->watch->started.reset();
      if (end->watch->expired) error = std::string("write timed out");
      end->wake->write_done(std::move(error));
    });
  }

  // What a write's completion needs, made once: the completion then holds one pointer, which the
  // callback keeps in place instead of allocating for every message. The socket is held so that it
  // outlives the write.
  struct WriteEnd {
    std::shared_ptr<TaskWake> wake;
    std::shared_ptr<WriteWatch> watch;
    std::shared_ptr<WsSocket> socket;
  };

  // Until the write in progress has ended.
  Task<void> write_ended() {
    while (wake_->writing()) {
      auto park = [wake = wake_.get()](auto handler) { wake->park_for_write(std::move(handler)); };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
    }
  }

  Task<std::optional<std::string>> write(WsMessage m) {
    start_write(std::move(m));
    co_await write_ended();
    co_return wake_->take_write_error();
  }

  void close_commands() {
    commands_closed_ = true;
    commands_.close();
  }

  // One read outstanding at a time, the next one started only after the previous message has been
  // handed up. After a close or an error it never reads again (Beast would fail at once, and the
  // loop would spin).
  void start_read() {
    if (reads_over_) return;
    wake_->start_read();
  }

  // One turn at a time, in priority order: a frame, a command, a tick. Each source is looked at
  // with the task's own waker, and the task parks only when none of them has anything.
  Task<void> loop() {
    const runtime::detail::WakerPtr waker = wake_;
    bool go_on = true;
    while (go_on && !forced()) {
      wake_->begin_turn();
      if (force_rx_.poll_select(waker)) break;
      // A failed write that a send started.
      if (auto error = wake_->take_write_error()) {
        go_on = co_await write_failed(std::move(*error));
        continue;
      }
      if (auto event = wake_->take_event()) {
        const bool handed = co_await hand_up(std::move(*event));
        go_on = handed && !forced();
        if (go_on && !wake_->input_left()) start_read();
        continue;
      }
      if (auto read = wake_->take_read()) {
        if (read->kind == ReadResult::Kind::Closed || read->kind == ReadResult::Kind::Error) reads_over_ = true;
        const bool handed = co_await on_read(std::move(*read));
        go_on = handed && !forced();
        if (go_on) start_read();
        continue;
      }
      // A write that a send started goes first: commands and pings wait for its end.
      if (wake_->writing()) {
        co_await write_ended();
        continue;
      }
      if (auto command = commands_.poll_select(waker)) {
        if (!*command) {
          co_await on_end();
          break;
        }
        const bool sent = co_await on_command(std::move(**command));
        go_on = sent;
        continue;
      }
      if (auto tick = ticks_.poll_select(waker)) {
        const bool checked = co_await on_tick(*tick);
        go_on = checked;
        continue;
      }
      auto park = [wake = wake_.get()](auto handler) { wake->park(std::move(handler)); };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
    }
  }

  Task<bool> on_read(ReadResult r) {
    *last_activity_ = runtime::EngineClock::now();
    switch (r.kind) {
      case ReadResult::Kind::Text: {
        auto event = TransportEvent::text(std::move(r.data));
        co_return co_await hand_up(std::move(event));
      }
      case ReadResult::Kind::Binary: {
        if (stats_) beacon::count_received(*stats_, r.data);
        auto event = TransportEvent::binary(std::move(r.data));
        co_return co_await hand_up(std::move(event));
      }
      case ReadResult::Kind::Closed: {
        LOG_INFO(log_target, "receive websocket close message: {}", close_frame_text(r.close));
        close_commands();
        auto event = TransportEvent::failure(TransportError::connection_closed());
        co_return co_await hand_up(std::move(event));
      }
      case ReadResult::Kind::Error: {
        LOG_ERROR(log_target, "receive websocket error event: {}, and close transport stream", r.error);
        close_commands();
        auto event = TransportEvent::failure(TransportError::socket(std::move(r.error)));
        co_return co_await hand_up(std::move(event));
      }
    }
    co_return true;
  }

  Task<bool> on_command(WsMessage m) {
    for (;;) {
      LOG_DEBUG(log_target, "send message to websocket: {}", payload_for_log(m));
      if (m.kind == WsMessage::Kind::Close) {
        LOG_INFO(log_target, "close ws transport by client");
        if (!close_sent_) socket_->start_close(m.close);
        close_sent_ = true;
        close_commands();
        auto event = TransportEvent::failure(TransportError::connection_closed());
        co_return co_await hand_up(std::move(event));
      }
      if (m.kind == WsMessage::Kind::Ping) {
        LOG_DEBUG(log_target, "ping websocket asked by app");
        *last_activity_ -= heartbeat_period;
      }
      std::optional<std::string> error;
      std::optional<WsMessage> after;
      // After our close frame nothing more may go out; Beast would hold the write until the peer's
      // close reply.
      if (close_sent_) error = std::string("the connection is closing");
      else error = co_await write_run(std::move(m), after);
      if (forced()) co_return false;
      if (error) co_return co_await write_failed(std::move(*error));
      if (!after) co_return true;
      m = std::move(*after);
    }
  }

  static bool is_data(const WsMessage& m) {
    return m.kind == WsMessage::Kind::Text || m.kind == WsMessage::Kind::Binary;
  }

  // Writes `m` and the data messages queued right behind it, in order, each through the WebSocket
  // stream as before; all but the last are held below the stream, and the last write sends them
  // together (a burst of requests costs one TLS record and one system call instead of one each).
  // A command taken from the queue that is not data is left in `after`, to be handled next.
  Task<std::optional<std::string>> write_run(WsMessage m, std::optional<WsMessage>& after) {
    std::size_t held = 0;
    for (std::size_t count = 1;; ++count) {
      std::optional<WsMessage> next;
      if (is_data(m) && count < gather_count && held + m.payload.size() <= gather_bytes && commands_.size() != 0) {
        if (auto taken = commands_.try_receive()) next = std::move(*taken);
      }
      if (!next || !is_data(*next)) {
        after = std::move(next);
        co_return co_await write(std::move(m));
      }
      held += m.payload.size();
      socket_->hold_writes(true);
      auto error = co_await write(std::move(m));
      socket_->hold_writes(false);
      // A failed or forced end drops `next` as the closing queue drops the rest.
      if (error || forced()) co_return error;
      m = std::move(*next);
      LOG_DEBUG(log_target, "send message to websocket: {}", payload_for_log(m));
    }
  }

  Task<bool> write_failed(std::string error) {
    LOG_ERROR(log_target, "fail to send message to websocket: {}", error);
    close_commands();
    auto event = TransportEvent::failure(TransportError::socket(std::move(error)));
    co_return co_await hand_up(std::move(event));
  }

  Task<bool> on_tick(runtime::Instant due) {
    const auto idle = due > *last_activity_ ? due - *last_activity_ : runtime::Duration::zero();
    LOG_TRACE(log_target, "check websocket heartbeat ({})", idle_text(idle));
    if (idle < heartbeat_period) co_return true;
    if (idle > heartbeat_lost_after) {
      LOG_INFO(log_target, "websocket lost heartbeat ({})", idle_text(idle));
      close_commands();
      co_return true;
    }
    LOG_DEBUG(log_target, "send heartbeat to websocket ({})", idle_text(idle));
    auto ping = WsMessage::ping(heartbeat_payload(runtime::wall_now()));
    std::optional<std::string> error;
    if (close_sent_) error = std::string("the connection is closing");
    else error = co_await write(std::move(ping));
    if (forced()) co_return false;
    if (error) co_return co_await write_failed(std::move(*error));
    co_return true;
  }

  Task<void> on_end() {
    LOG_INFO(log_target, "exit websocket transport due to message channel closed");
    auto event = TransportEvent::failure(TransportError::connection_closed());
    if (!co_await hand_up(std::move(event))) co_return;
    LOG_INFO(log_target, "websocket transport closed");
  }

  static std::string idle_text(runtime::Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
  }

  std::shared_ptr<WsSocket> socket_;
  runtime::Receiver<WsMessage> commands_;
  runtime::Sender<TransportEvent> events_;
  std::shared_ptr<beacon::ConnectionStats> stats_;
  std::shared_ptr<detail::TransportControl> control_;
  runtime::WatchReceiver<bool> force_rx_;
  std::shared_ptr<FrameTap> tap_;
  std::shared_ptr<runtime::Instant> last_activity_;
  runtime::Interval ticks_;
  std::shared_ptr<TaskWake> wake_;
  std::shared_ptr<ShutdownGuard> guard_;
  std::shared_ptr<WriteWatch> write_watch_;
  std::shared_ptr<const WriteEnd> write_end_;
  bool reads_over_ = false;
  bool close_sent_ = false;
  bool commands_closed_ = false;
};

Task<void> ws_transport_task(std::unique_ptr<TransportTask> task) { co_await task->run(); }

}  // namespace

Task<std::expected<void, runtime::SendError<WsMessage>>> TransportHandle::send(WsMessage message) const {
  if (control_->write_now(message)) co_return std::expected<void, runtime::SendError<WsMessage>>();
  co_return co_await commands_.send(std::move(message));
}

TransportHandle::TrySend TransportHandle::try_send(WsMessage& message) const {
  if (control_->write_now(message)) return TrySend::sent;
  auto queued = commands_.try_send(std::move(message));
  if (queued) return TrySend::sent;
  const bool full = queued.error().reason == runtime::TrySendError<WsMessage>::Reason::full;
  message = std::move(queued.error().value);
  return full ? TrySend::full : TrySend::closed;
}

Task<std::expected<void, TransportClosedError>> TransportHandle::close() const {
  // A copy of the sender: the wait must not depend on this handle outliving it.
  auto commands = commands_;
  auto queued = co_await commands.send(WsMessage::close_message());
  if (!queued) co_return std::unexpected(TransportClosedError{});
  co_await commands.closed();
  co_return std::expected<void, TransportClosedError>();
}

Task<void> TransportHandle::closed() const { return commands_.closed(); }

bool TransportHandle::is_closed() const { return commands_.is_closed(); }

void TransportHandle::force_close() const { control_->force(); }

TransportHandle start_transport(WsStream stream, runtime::Sender<TransportEvent> events,
                                std::shared_ptr<beacon::ConnectionStats> stats, std::shared_ptr<FrameTap> tap) {
  runtime::Channel<WsMessage> commands(command_channel_capacity);
  runtime::Watch<bool> force(false);
  auto control = std::make_shared<detail::TransportControl>(std::move(force.sender));
  auto force_rx = control->force_tx.subscribe();
  auto task = std::make_unique<TransportTask>(std::move(stream), std::move(commands.receiver), std::move(events), stats,
                                              control, std::move(force_rx), std::move(tap));
  runtime::spawn(ws_transport_task(std::move(task))).detach();
  return TransportHandle(std::move(commands.sender), std::move(control), std::move(stats));
}

}  // namespace engine::ws::transport
