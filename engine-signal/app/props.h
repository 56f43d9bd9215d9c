// What JavaScript hands the App about components: the properties of a portfolio component
// (`Props`), its kind, the mount message and the refresh selection, with their JSON readers and
// the debug forms the log lines use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine-signal/reactive/cell.h"
#include "engine/util/json/record.h"

namespace engine_signal::app {

namespace json = engine::util::json;

struct Props {
  std::string account_channel;
  std::string aaid;
  bool disable_cashes = false;
  friend bool operator==(const Props&, const Props&) = default;
};

// {"account_channel":…,"aaid":…,"disable_cashes":…}
void write_props(json::Writer& w, const Props& props);
// Props { account_channel: "…", aaid: "…", disable_cashes: false }, texts quoted and escaped.
std::string props_debug(const Props& props);
// True when a text of `props` holds a control byte (CR, LF, NUL, …): such texts would become header
// values of the account's requests, so a component holding one is never mounted.
bool has_control_bytes(const Props& props);

// The component kinds; "portfolio" is the only one.
enum class ComponentKind : std::uint8_t { portfolio };
json::ReadResult<ComponentKind> read_component_kind(const json::Value& value);

// A mounted component: its kind and the reactive cell of its properties. The cell is made once per
// mount message; a remount replaces the whole cell.
struct Component {
  ComponentKind kind = ComponentKind::portfolio;
  reactive::Cell<Props> props;
};
// Portfolio(Props { … })
std::string component_debug(const Component& component);

// The mount message: one flat object with the uuid, the kind and the properties side by side.
struct MountComponent {
  std::string uuid;
  ComponentKind component = ComponentKind::portfolio;
  std::string account_channel;
  std::string aaid;
  bool disable_cashes = false;

  Props props() const { return Props{account_channel, aaid, disable_cashes}; }
};
// Strict reading of the text (a repeated member is "duplicate field", errors carry positions).
std::expected<MountComponent, std::string> parse_mount_message(std::string_view text);

// The selection of components to run again: one uuid, or every component showing an aaid, or
// (neither) every component.
struct Refresh {
  ComponentKind component = ComponentKind::portfolio;
  std::optional<std::string> uuid;
  std::optional<std::string> aaid;
};
std::expected<Refresh, std::string> parse_refresh_message(std::string_view text);
// Refresh { component: Portfolio, uuid: Some("…"), aaid: None }
std::string refresh_debug(const Refresh& refresh);

// A text quoted and escaped like a JSON string (control bytes never reach a log line raw).
std::string quoted(std::string_view text);

constexpr auto json_record(const Props*) {
  using json::field;
  return json::record<Props>("Props", field("account_channel", &Props::account_channel),
                             field("aaid", &Props::aaid), field("disable_cashes", &Props::disable_cashes).optional());
}

constexpr auto json_record(const MountComponent*) {
  using json::field;
  using M = MountComponent;
  return json::record<M>("MountComponent", field("uuid", &M::uuid),
                         field("component", &M::component).read_with(read_component_kind),
                         field("account_channel", &M::account_channel), field("aaid", &M::aaid),
                         field("disable_cashes", &M::disable_cashes).optional());
}

constexpr auto json_record(const Refresh*) {
  using json::field;
  return json::record<Refresh>("Refresh", field("component", &Refresh::component).read_with(read_component_kind),
                               field("uuid", &Refresh::uuid).optional(), field("aaid", &Refresh::aaid).optional());
}

}  // namespace engine_signal::app
