/*
 * Turns the built-in JSON table into editions and gives the running application its API key pair.
 * Table text goes through the record reader to a search by bundle id; then the value for the
 * application's environment is chosen and deciphered. No table is kept between calls, so
 * `match_edition` and `white_label_api_key` parse it again each time. An unreadable table or an
 * unknown bundle id faults, while an absent or undecipherable key gives an empty pair.
 */
#include "engine/whitelabel/white_label.h"

#include "engine/config/build_settings.h"
#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/util/hex.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/record.h"

namespace engine::whitelabel {
namespace {

constexpr std::string_view log_target = "engine::whitelabel";

util::json::ReadResult<app::AppKind> read_edition_kind(const util::json::Value& value) {
  if (!value.is_string()) return std::unexpected(util::json::invalid_type(value, "a string"));
  auto kind = app::parse_edition_kind(value.as_string());
  if (!kind) return std::unexpected(util::json::custom_error(std::move(kind.error())));
  return *kind;
}

}  // namespace

// Field order is part of the format: an edition may also be written as an array, which is read by
// position. There `sit` needs its slot, while in object form it may be left out.
constexpr auto json_record(const WhiteLabel*) {
  using namespace util::json;
  return record<WhiteLabel>("WhiteLabel", field("bundle_id", &WhiteLabel::bundle_id),
                            field("brand_name", &WhiteLabel::brand_name),
                            field("app", &WhiteLabel::app).read_with(read_edition_kind),
                            field("key", &WhiteLabel::key), field("canary", &WhiteLabel::canary),
                            field("sit", &WhiteLabel::sit), field("prod", &WhiteLabel::prod));
}

std::expected<std::vector<WhiteLabel>, std::string> read_white_labels(std::string_view json_text) {
  return util::json::read_json<std::vector<WhiteLabel>>(json_text);
}

std::vector<WhiteLabel> load_white_labels() {
  auto editions = read_white_labels(config::white_label_table());
  if (!editions) fault("white label table should be readable: " + editions.error());
  return std::move(*editions);
}

std::optional<WhiteLabel> find_white_label(std::span<const WhiteLabel> editions, std::string_view bundle_id) {
  for (const auto& edition : editions)
    if (edition.bundle_id == bundle_id) return edition;
  return std::nullopt;
}

std::optional<app::AppIdMatch> match_edition(std::string_view bundle_id) {
  // The temporary table is gone once this initialiser ends; `edition` is a copy, so its texts stay
  // valid.
  if (auto edition = find_white_label(load_white_labels(), bundle_id))
    return app::AppIdMatch{edition->app, edition->brand_name, edition->bundle_id};
  return std::nullopt;
}

app::ApiKeyPair white_label_api_key() { return white_label_api_key_for(app::app_info(), load_white_labels()); }

app::ApiKeyPair white_label_api_key_for(const app::AppInfo& info, std::span<const WhiteLabel> editions) {
  // An empty bundle id means the application is no edition, so its keys come from the key module
  // and not from the table.
  if (info.bundle_id.empty()) return app::api_key_for(info.kind, info.env);

  auto edition = find_white_label(editions, info.bundle_id);
  if (!edition) fault("valid bundle id");

  const std::string* value = nullptr;
  std::string_view env_text;
  // The chosen text is also the IV input, so value and text must change together: Pre reads `prod`
  // and deciphers with "prod".
  switch (info.env) {
    case app::Env::Canary: value = &edition->canary, env_text = "canary"; break;
    case app::Env::Sit: value = edition->sit ? &*edition->sit : nullptr, env_text = "sit"; break;
    case app::Env::Pre:
    case app::Env::Prod: value = &edition->prod, env_text = "prod"; break;
  }
  if (value == nullptr || value->empty()) {
    LOG_WARN(log_target, "empty api key for {} & {} env", info.bundle_id, app::env_name(info.env));
    return {};
  }
  return decrypt_api_key(edition->key, env_text, *value);
}

app::ApiKeyPair decrypt_api_key(std::string_view key_word, std::string_view env_text, std::string_view stored_hex) {
  auto ciphertext = util::hex_decode(stored_hex);
  if (!ciphertext) fault("api key should be hexadecimal: " + ciphertext.error());
  // The digest is used as text: its 32 hexadecimal characters are the 32 bytes an AES-256 key
  // needs.
  const auto key = util::crypto::md5_hex(key_word);
  const auto iv = util::crypto::md5_hex(env_text);
  auto plaintext = util::crypto::aes_cbc_decrypt(
      util::crypto::new_cbc_cipher(key, iv),
      std::string_view(reinterpret_cast<const char*>(ciphertext->data()), ciphertext->size()));
  if (!plaintext) return {};
  // Only the first bar splits, so "k|s|t" gives "k" and "s|t".
  auto bar = plaintext->find('|');
  if (bar == std::string::npos) return {};
  return {plaintext->substr(0, bar), plaintext->substr(bar + 1)};
}

}  // namespace engine::whitelabel
