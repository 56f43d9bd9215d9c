/*
 * Renders an error event as compact JSON, with the event's kind deciding which extra member goes
 * between the type and the props.
 */
#include "engine-signal/app/messages.h"

namespace engine_signal::app {

namespace {
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::app_exit: return "app_exit";
    case ErrorKind::token_required: return "token_required";
    case ErrorKind::trade_token_required: return "trade_token_required";
    case ErrorKind::trade_account_limited: return "trade_account_limited";
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here.
  return "app_exit";
}
}  // namespace

std::string error_event_json(const ErrorEvent& event) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("type");
  w.string(kind_name(event.kind));
  // Just two kinds have a text member, under different keys; for the others `event.text` is
  // dropped.
  if (event.kind == ErrorKind::trade_token_required) {
    w.key("account_channel");
    w.string(event.text);
  } else if (event.kind == ErrorKind::trade_account_limited) {
    w.key("message");
    w.string(event.text);
  }
  w.key("props");
  if (event.props)
    write_props(w, *event.props);
  else
    w.null();
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace engine_signal::app
