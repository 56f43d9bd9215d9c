// `TextState`: what the dual connection keeps about the topics subscribed on the text socket. The
// text protocol's subscription code owns its layout; the dual connection only keeps it behind its
// own lock and empties it when the pair is closed.
#pragma once

namespace engine::ws::text {

class TextState {
 public:
  // Forgets every subscribed topic.
  void clear() {}
};

}  // namespace engine::ws::text
