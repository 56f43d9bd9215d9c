/*
 * Converts component props, mount messages and refresh selections between JSON, structs and log
 * text. The parse functions leave the work to the JSON record reader, which follows the field
 * lists in the header and calls `read_component_kind` for the kind. Texts in the debug forms go
 * through `quoted`.
 */
#include "engine-signal/app/props.h"

#include <array>

#include <fmt/format.h>

namespace engine_signal::app {

void write_props(json::Writer& w, const Props& props) {
  w.begin_object();
  w.key("account_channel");
  w.string(props.account_channel);
  w.key("aaid");
  w.string(props.aaid);
  w.key("disable_cashes");
  w.boolean(props.disable_cashes);
  w.end_object();
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string props_debug(const Props& props) {
  return fmt::format("Props {{ account_channel: {}, aaid: {}, disable_cashes: {} }}", quoted(props.account_channel),
                     quoted(props.aaid), props.disable_cashes);
}

bool has_control_bytes(const Props& props) {
  auto bad = [](std::string_view s) {
    // The bytes are compared as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and count as control bytes.
    for (unsigned char c : s)
      if (c < 0x20 || c == 0x7f) return true;
    return false;
  };
  return bad(props.account_channel) || bad(props.aaid);
}

json::ReadResult<ComponentKind> read_component_kind(const json::Value& value) {
  static constexpr std::array<std::string_view, 1> names{"portfolio"};
  // An integer is read as a variant index: 0 gives portfolio, any other integer is an error.
  if (value.is_integer()) {
    if (value.kind() == json::Kind::unsigned_integer && value.as_u64() == 0) return ComponentKind::portfolio;
    return std::unexpected(json::invalid_value(value, "variant index 0 <= i < 1"));
  }
  auto name = json::variant_name(value);
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name == "portfolio") return ComponentKind::portfolio;
  auto err = json::unknown_variant(*name, names);
  // `unknown_variant` gets just the name, so the place of the bad value is added here.
  err.at = &value;
  return std::unexpected(std::move(err));
}

std::string component_debug(const Component& component) {
  return fmt::format("Portfolio({})", props_debug(component.props.get()));
}

std::expected<MountComponent, std::string> parse_mount_message(std::string_view text) {
  return json::read_text<MountComponent>(text);
}

std::expected<Refresh, std::string> parse_refresh_message(std::string_view text) {
  return json::read_text<Refresh>(text);
}

std::string refresh_debug(const Refresh& refresh) {
  auto opt = [](const std::optional<std::string>& s) { return s ? fmt::format("Some({})", quoted(*s)) : std::string("None"); };
  return fmt::format("Refresh {{ component: Portfolio, uuid: {}, aaid: {} }}", opt(refresh.uuid), opt(refresh.aaid));
}

}  // namespace engine_signal::app
