// The one call the engine makes into the host's JavaScript: console.timeStamp(first, second), run
// on the JavaScript thread through the module channel. The account binding check awaits its text.
#pragma once

#include <expected>
#include <string>

#include "binding/channel.h"

namespace binding {

// Any thread. Queues the call; the completion gives the text console.timeStamp returned, or the
// join error "Closure threw an exception" when any step threw (console not an object, timeStamp
// not a function, the call threw, or it returned something other than a string, which throws
// TypeError "failed to downcast any to string"). The thrown exception also surfaces as an
// unhandled rejection.
std::expected<Completion<std::string>, SendError> console_timestamp(const Channel& channel, std::string first,
                                                                    std::string second);

}  // namespace binding
