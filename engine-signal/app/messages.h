// What the App's queue carries (`AppMessage`): a rendered view of a component, or an error event
// for JavaScript.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine-signal/app/props.h"

namespace engine_signal::app {

// A rendered view. The portfolio component supplies it; the App only needs the account it shows
// (the aaid of its props) and its JSON text.
class View {
 public:
  virtual ~View() = default;
  virtual const std::string& aaid() const = 0;
  // Appends the view as compact JSON.
  virtual void write_json(std::string& out) const = 0;
};
using ViewPtr = std::shared_ptr<const View>;

enum class ErrorKind : std::uint8_t { app_exit, token_required, trade_token_required, trade_account_limited };

// One error event: its kind, the kind's text (the account channel of trade_token_required, the
// message of trade_account_limited) and the props of the failing component (none when the App
// itself queues the event).
struct ErrorEvent {
  ErrorKind kind = ErrorKind::app_exit;
  std::string text;
  std::optional<Props> props;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using AppMessage = std::variant<ViewPtr, ErrorEvent>;

// {"error":{"type":"…"[,"account_channel"|"message":…],"props":…}}
std::string error_event_json(const ErrorEvent& event);

inline ErrorEvent app_exit_event() { return ErrorEvent{}; }

}  // namespace engine_signal::app
