#include "engine/api/request/key.h"

#include <map>
#include <optional>
#include <string>

#include "engine/config/build_settings.h"
#include "engine/log/log.h"
#include "engine/util/hex.h"
#include "engine/util/json/parse.h"
#include "engine/whitelabel/white_label.h"

namespace engine::api::request {

namespace {

constexpr std::string_view log_target = "engine::api::service::tessaro::key";

struct KeyTables {
  std::map<std::string, std::map<std::string, std::string>> entries;  // code -> env name -> hex
  std::map<std::string, std::string> passphrases;                     // kind text -> passphrase
};

// Built once; a setting that is absent or not the expected JSON leaves its table empty.
const KeyTables& key_tables() {
  static const KeyTables tables = [] {
    KeyTables t;
    namespace json = util::json;
    if (auto text = config::build_setting("api_key_table")) {
      if (auto v = json::parse(*text); v && v->is_object()) {
        for (const auto& code : v->as_object()) {
          if (!code.value.is_object()) continue;
          auto& envs = t.entries[code.key];
          for (const auto& env : code.value.as_object())
            if (env.value.is_string()) envs[env.key] = env.value.as_string();
        }
      } else {
        LOG_ERROR(log_target, "api key table setting is not a JSON object");
      }
    }
    if (auto text = config::build_setting("api_key_passphrases")) {
      if (auto v = json::parse(*text); v && v->is_object()) {
        for (const auto& kind : v->as_object())
          if (kind.value.is_string()) t.passphrases[kind.key] = kind.value.as_string();
      } else {
        LOG_ERROR(log_target, "api key passphrase setting is not a JSON object");
      }
    }
    return t;
  }();
  return tables;
}

}  // namespace

app::Env key_env(app::Env env) noexcept { return env == app::Env::Pre ? app::Env::Prod : env; }

std::string_view key_table_code(app::AppKind kind) noexcept {
  switch (kind) {
    case app::AppKind::Pro:
      return "pr";
    case app::AppKind::Qrn:
      return "qr";
    default:
      return "uk";
  }
}

app::ApiKeyPair api_key_for(app::AppKind kind, app::Env env) {
  const app::Env used = key_env(env);
  const std::string env_text(app::env_name(used));
  const std::string kind_text(app::edition_kind_name(kind));
  const KeyTables& tables = key_tables();
  const std::string* entry = nullptr;
  if (auto code = tables.entries.find(std::string(key_table_code(kind))); code != tables.entries.end())
    if (auto e = code->second.find(env_text); e != code->second.end()) entry = &e->second;
  const std::string* passphrase = nullptr;
  if (kind != app::AppKind::Unknown)
    if (auto p = tables.passphrases.find(kind_text); p != tables.passphrases.end()) passphrase = &p->second;
  if (entry == nullptr || passphrase == nullptr || !util::hex_decode(*entry)) {
    LOG_WARN(log_target, "empty api key for {} & {}", kind_text, env_text);
    return {};
  }
  app::ApiKeyPair pair = whitelabel::decrypt_api_key(*passphrase, env_text, *entry);
  if (pair.app_key.empty() && pair.app_secret.empty()) LOG_WARN(log_target, "empty api key for {} & {}", kind_text, env_text);
  return pair;
}

void install_api_key_lookup() noexcept { app::install_api_key_for(&api_key_for); }

}  // namespace engine::api::request
