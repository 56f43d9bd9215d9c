// The one call the engine makes into the host's JavaScript: console.timeStamp(first, second), run
// on the JavaScript thread through the module channel. The account binding check awaits its text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "binding/channel.h"
#include "engine/runtime/poll.h"

namespace binding {

// Any thread. Queues the call; the completion gives the text console.timeStamp returned, or the
// join error "Closure threw an exception" when any step threw (console not an object, timeStamp
// not a function, the call threw, or it returned something other than a string, which throws
// TypeError "failed to downcast any to string"). The thrown exception also surfaces as an
// unhandled rejection.
std::expected<Completion<std::string>, SendError> console_timestamp(const Channel& channel, std::string first,
                                                                    std::string second);

// Why console_timestamp_async has no text.
enum class ConsoleTimestampError {
  send_failed,  // the channel refused the closure (the environment is going away)
  threw,        // the call threw, or returned something other than a string
  faulted,      // the JavaScript-thread step faulted, or was dropped without running
};
// "SendError" / "Closure threw an exception" / "Closure panicked before returning".
std::string_view error_text(ConsoleTimestampError error);

// Runtime task side of console_timestamp: queues the call and waits for its text without holding
// the worker thread. No time limit. Cancelling the wait (aborting the task) ends it with
// `operation_aborted` like any other wait of the runtime; a text that arrives afterwards is dropped.
// `channel` is used only when the wait starts, before its first suspension.
engine::runtime::Task<std::expected<std::string, ConsoleTimestampError>> console_timestamp_async(const Channel& channel,
                                                                                                 std::string first,
                                                                                                 std::string second);

}  // namespace binding
