// `PushSink`: where the wire's receive task hands the pushes it has read when a consumer has
// installed one, in place of the wire's push channel. A channel wakes its consumer's task for every
// push it queues; a sink takes the push on the receive task's own turn, so a burst of pushes costs
// the consumer no wake-up of its own.
//
// The consumer keeps the order of everything it takes: a sink that also drains the wire's push
// channel (which the wire's other senders still use) takes what waits there before the push handed
// to it. A full sink leaves the push with the caller, who waits for `room()` and tries again: the
// socket is then held back like behind a full channel.
#pragma once

#include <cstdint>

#include "engine/runtime/poll.h"

namespace engine::ws::binary {

struct PushEvent;

class PushSink {
 public:
  enum class Take : std::uint8_t {
    taken,  // the consumer has it (the caller's event may have been moved from)
    full,   // nothing taken: wait for `room()`, then try again
    ended,  // nothing taken, and nothing ever will be: the consumer has gone
  };

  virtual ~PushSink() = default;
  // Any thread, one caller at a time.
  virtual Take try_take(PushEvent& event) = 0;
  // Completes once a take may succeed again: room, or the end. Flushes first.
  virtual runtime::Task<void> room() = 0;
  // A sink may hold what it took until the end of the caller's run of messages, so that one
  // hand-off carries the run: the caller flushes before it waits for anything.
  virtual void flush() {}
};

}  // namespace engine::ws::binary
