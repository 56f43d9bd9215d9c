// `TextState`: what the dual connection keeps about the topics subscribed on the text socket: the
// text topics' own record, which holds its lock inside (its operations suspend between their
// locked steps, so no outer lock may be held across them). The pair empties it when it is closed.
#pragma once

#include "engine/ws/text/topics/topic_state.h"

namespace engine::ws::text {

using TextState = topics::TextTopicState;

}  // namespace engine::ws::text
