/*
 * Turns JSON text into configuration values, or into an error string that gives a position in that
 * text. The main reader parses everything first, then handles the root's members in two passes: a
 * few are read as they are met, the others are collected and read together through a record. The
 * app id from the second pass is matched against the built-in ids, then through an installed
 * lookup, and the match supplies kind, brand and bundle id. That lookup is shared by the whole
 * process and has to be installed before a white-label id can match.
 */
#include "engine/app/js_config.h"

#include <array>
#include <atomic>
#include <optional>

#include "engine/app/app_json.h"
#include "engine/util/json/record.h"

namespace engine::app {

// Record declarations (found by argument-dependent lookup from the JSON layer).
constexpr auto json_record(const Portfolio*) {
  using namespace util::json;
  // The unnamed pointer parameter only selects the overload for a type; it is never read. With
  // `optional()`, an absent "server_achieves_pl" leaves the member at its initial false.
  return record<Portfolio>("Portfolio", field("server_achieves_pl", &Portfolio::server_achieves_pl).optional());
}

// Reading "portfolio" continues into the record of `Portfolio` above. When it is absent the
// default stays, so "{}" reads as a config with `server_achieves_pl` false.
constexpr auto json_record(const Config*) {
  using namespace util::json;
  return record<Config>("Config", field("portfolio", &Config::portfolio).optional());
}

namespace {

namespace json = util::json;

// The members of `JsConfig` that are read after the whole object: the application part and the
// app configuration.
struct AppPartFields {
  std::string app_id;
  Env env = Env::Prod;
  std::string version;
  std::string build;
  Portfolio portfolio;
};

// Has to stay in the unnamed namespace beside its struct, because argument-dependent lookup
// searches the innermost namespace that encloses the struct.
constexpr auto json_record(const AppPartFields*) {
  using namespace util::json;
  // Only "app_id" lacks `optional()`, so it is the one member whose absence is an error. "build"
  // and "build_number" fill the same field, and an object holding both fails with "duplicate field
  // `build`".
  return record<AppPartFields>("JsConfig", field("app_id", &AppPartFields::app_id),
                               field("env", &AppPartFields::env).optional(),
                               field("version", &AppPartFields::version).optional(),
                               field("build", &AppPartFields::build).alias("build_number").optional(),
                               field("portfolio", &AppPartFields::portfolio).optional());
}

constexpr std::string_view beacon_expected = "internally tagged enum BeaconConfig";
// The order matters: `read_beacon` takes index 0 as noop and any other index as http. The same
// list is passed on for the unknown-variant message.
constexpr std::array<std::string_view, 2> beacon_variants = {"noop", "http"};

json::ReadResult<std::string> read_string(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(json::invalid_type(v, "a string"));
}

// The Http variant's fields, from the members of the object other than the tag.
json::ReadResult<BeaconConfig> read_beacon_http_object(const json::Object& members, const json::Context& context) {
  // Optional, so that a missing "url" differs from an empty one: {"type":"http","url":""} gives a
  // `BeaconHttp` with an empty url.
  std::optional<std::string> url;
  for (const auto& m : members) {
    if (m.key != "url") continue;
    // A repeated "url" is an error in text mode only. In another mode the last one wins, though
    // each must still be a string.
    if (url && context.mode == json::Mode::text) return std::unexpected(json::duplicate_field("url"));
    auto r = read_string(m.value);
    if (!r) return std::unexpected(std::move(r.error()));
    url = std::move(*r);
  }
  if (!url) return std::unexpected(json::missing_field("url"));
  return BeaconHttp{std::move(*url)};
}

// Internally tagged by "type": {"type": "noop"} or {"type": "http", "url": …}; also the array form
// ["noop"] / ["http", url]. Errors carry no node of their own: they point after the beacon value.
json::ReadResult<BeaconConfig> read_beacon(const json::Value& value, const json::Context& context) {
  // Gives the tag's index in `beacon_variants`. The comparison is exact, so "HTTP" is an unknown
  // variant.
  auto variant = [](const json::Value& tag) -> json::ReadResult<std::size_t> {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    for (std::size_t i = 0; i < beacon_variants.size(); ++i)
      if (tag.as_string() == beacon_variants[i]) return i;
    return std::unexpected(json::unknown_variant(tag.as_string(), beacon_variants));
  };

  if (value.is_object()) {
    const json::Value* tag = nullptr;
    // The whole object is scanned before the tag is used, so "type" may come after "url", and a
    // repeated "type" is reported ahead of an unknown variant.
    for (const auto& m : value.as_object()) {
      if (m.key != "type") continue;
      if (tag && context.mode == json::Mode::text) return std::unexpected(json::duplicate_field("type"));
      tag = &m.value;
    }
    if (!tag) return std::unexpected(json::missing_field("type"));
    auto which = variant(*tag);
    if (!which) return std::unexpected(std::move(which.error()));
    // Returns before the other members are looked at, so {"type":"noop","url":5} is accepted
    // although its url is not a string.
    if (*which == 0) return BeaconNoOp{};
    return read_beacon_http_object(value.as_object(), context);
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) return std::unexpected(json::missing_field("type"));
    auto which = variant(items[0]);
    if (!which) return std::unexpected(std::move(which.error()));
    // As in the object form, whatever follows "noop" is not examined: ["noop", 1] is accepted.
    if (*which == 0) return BeaconNoOp{};
    // The reported length leaves out the tag: ["http"] gives 0, and ["http","u",1] gives 2 further
    // down. The url is checked between the two length tests, so ["http",7,1] fails on the type of
    // 7 and not on the length.
    if (items.size() < 2)
      return std::unexpected(json::invalid_length(0, "struct variant BeaconConfig::Http with 1 element"));
    auto url = read_string(items[1]);
    if (!url) return std::unexpected(std::move(url.error()));
    if (items.size() > 2)
      return std::unexpected(json::invalid_length(items.size() - 1, "struct variant BeaconConfig::Http with 1 element"));
    return BeaconHttp{std::move(*url)};
  }
  return std::unexpected(json::invalid_type(value, beacon_expected));
}

// An error with its place in `text`: where the error itself points, else after `node`.
std::string located(std::string_view text, const json::Value& root, json::ReadError error, const json::Value& node) {
  // A position the error already carries is kept; `node` is only the fallback.
  if (error.at == nullptr) error.at = &node, error.anchor = json::Anchor::end;
  return json::error_text(text, root, error);
}

// An error found only after `node` was read whole (buffered members): it points after `node`.
std::string after(std::string_view text, const json::Value& root, json::ReadError error, const json::Value& node) {
  // Unlike `located`, this replaces a position the error already carries.
  error.at = &node;
  error.anchor = json::Anchor::end;
  return json::error_text(text, root, error);
}

// Null until a lookup is installed. Being atomic, it can be stored on one thread while another
// matches an id.
std::atomic<EditionLookup> edition_lookup{nullptr};

}  // namespace

// A later call replaces the earlier lookup, and passing null leaves only the built-in ids.
void install_edition_lookup(EditionLookup lookup) noexcept { edition_lookup.store(lookup); }

std::optional<AppIdMatch> match_app_id(std::string_view app_id) {
  // The built-in ids are tried first, so the lookup is never asked about them. Their match has an
  // empty brand name and bundle id, meaning no override.
  for (auto kind : {AppKind::Unknown, AppKind::Pro, AppKind::Qrn})
    if (app_id == builtin_bundle_id(kind)) return AppIdMatch{kind, {}, {}};
  // Loaded once into a local, so that the null test and the call use the same pointer even if
  // another lookup is installed in between.
  if (EditionLookup lookup = edition_lookup.load()) return lookup(app_id);
  return std::nullopt;
}

std::expected<JsConfig, std::string> read_js_config(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value& root = *parsed;
  const json::Context context{json::Mode::text};
  if (!root.is_object())
    return std::unexpected(located(text, root, json::invalid_type(root, "struct JsConfig"), root));

  JsConfig config;
  bool seen_language = false, seen_sentry = false, seen_beacon = false;
  // Copies of the members not read in the first pass, including unknown ones. Repeats are kept
  // too, so the record reader can report a duplicate of a field it knows.
  json::Object kept;

  // First pass, in member order: the fields read at once. The rest is set aside unread.
  for (const auto& member : root.as_object()) {
    const auto& key = member.key;
    // Each field has one flag whatever its spelling: "enable_sentry" followed by "enableSentry"
    // sets and then finds the same flag. `field_name` carries the single spelling used in the
    // message and in the branches below.
    bool* seen = nullptr;
    std::string_view field_name;
    if (key == "language") {
      seen = &seen_language, field_name = "language";
    } else if (key == "enable_sentry" || key == "enableSentry") {
      seen = &seen_sentry, field_name = "enable_sentry";
    } else if (key == "beacon") {
      seen = &seen_beacon, field_name = "beacon";
    } else {
      kept.push_back(member);
      continue;
    }
    // Tested before the value is read, so a repeat is reported even when its value is also of the
    // wrong type. The position is the end of the repeated key, not of its value.
    if (*seen)
      return std::unexpected(json::error_text(
          text, root, json::ReadError{json::duplicate_field(field_name).message, &member.value, json::Anchor::key_end}));
    *seen = true;

    if (field_name == "language") {
      auto r = read_string(member.value);
      if (!r) return std::unexpected(located(text, root, std::move(r.error()), member.value));
      config.language = std::move(*r);
    } else if (field_name == "enable_sentry") {
      auto r = json::read<bool>(member.value, context);
      if (!r) return std::unexpected(located(text, root, std::move(r.error()), member.value));
      config.enable_sentry = *r;
    } else if (member.value.is_null()) {
      config.beacon = BeaconNoOp{};
    } else {
      auto r = read_beacon(member.value, context);
      // `after` moves an inner error to the end of the beacon: for {"type":"http","url":7} the
      // position is behind the closing brace, not behind the 7.
      if (!r) return std::unexpected(after(text, root, std::move(r.error()), member.value));
      config.beacon = std::move(*r);
    }
  }

  // Second pass, once the object is read: the application part and the app configuration. Its
  // errors point at the end of the object.
  const json::Value kept_members(std::move(kept));
  auto part = json::read<AppPartFields>(kept_members, context);
  // `kept_members` is a separate value from `root`, while the position is worked out within
  // `root`. The error is therefore always re-anchored to `root` before its text is made.
  if (!part) return std::unexpected(after(text, root, std::move(part.error()), root));

  // Runs only when the whole application part was read, so a wrong "env" or "version" is reported
  // ahead of an unknown app id.
  auto match = match_app_id(part->app_id);
  if (!match) return std::unexpected(after(text, root, json::custom_error("unknown app_id"), root));

  config.app.version = std::move(part->version);
  config.app.build = std::move(part->build);
  config.app.brand_name = std::move(match->brand_name);
  config.app.bundle_id = std::move(match->bundle_id);
  config.app.kind = match->kind;
  config.app.env = part->env;
  // The JSON nests this flag under "portfolio"; `JsConfig` holds it directly.
  config.server_achieves_pl = part->portfolio.server_achieves_pl;
  return config;
}

// Goes through the record of `Config` in one step, so errors keep the positions the JSON layer
// gives them, without the re-anchoring done above.
std::expected<Config, std::string> read_app_config(std::string_view text) { return json::read_text<Config>(text); }

AppInfo build_app_info(const JsConfig& config, DeviceInfo device, OsInfo os) {
  // Works on a copy, so one `config` can be combined with device and system facts repeatedly.
  AppInfo info = config.app;
  info.device = std::move(device);
  info.os = std::move(os);
  return info;
}

}  // namespace engine::app
