/*
 * Holds the process-wide session store and builds the two stacks it can be: cache over cipher over
 * nothing, or cache over cipher over a file. The first use creates the in-memory stack, and
 * session_store_init later swaps in the file-backed one, once. Callers get their own copy of the
 * pointer; values held by the old store are not carried over. The key filters at the end decide
 * what reaches the file and how keys are tied to a session.
 */
#include "engine/api/session/global.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/std.h>

#include "engine/api/http/client.h"
#include "engine/api/session/cache.h"
#include "engine/api/session/crypto.h"
#include "engine/api/session/dummy.h"
#include "engine/api/session/native.h"
#include "engine/app/app_info.h"
#include "engine/app/data_dir.h"
#include "engine/log/log.h"

namespace engine::api::session {

namespace {

constexpr std::string_view target = "engine::api::session::native";

// mutex guards store; init_mutex guards switched and is taken first when both are needed.
struct Global {
  std::shared_mutex mutex;
  SessionStorePtr store;
  std::mutex init_mutex;
  bool switched = false;
};

// Made on first use and never destroyed, so nothing of it runs in static destructors at exit.
Global& global() {
  static Global* g = new Global;
  return *g;
}

SessionStorePtr current_or_default(Global& g) {
  {
    std::shared_lock lock(g.mutex);
    if (g.store) return g.store;
  }
  std::unique_lock lock(g.mutex);
  // Checked again because another thread may have set the store between the two locks.
  if (!g.store) g.store = session_default_init();
  return g.store;
}

}  // namespace

SessionStorePtr session_store() { return current_or_default(global()); }

std::unique_ptr<SessionStore> session_default_init() {
  return std::make_unique<Cache>(&accept_all_keys, std::make_unique<Crypto>(std::make_unique<Dummy>()));
}

std::unique_ptr<SessionStore> file_session_store(std::filesystem::path path) {
  // The filter keeps the two bare trade token keys in memory, out of the file.
  return std::make_unique<Cache>(&persist_key_filter,
                                 std::make_unique<Crypto>(std::make_unique<FilePersistenceStore>(std::move(path))));
}

// True only for the call that makes the switch; later calls return false and change nothing.
bool session_store_init() {
  auto& g = global();
  std::lock_guard init(g.init_mutex);
  if (g.switched) return false;
  auto path = app::app_data_dir(app::app_name(), "session");
  LOG_DEBUG(target, "session persisted data file goes to {}", path);
  // Built before mutex is taken, so users of the store wait only for the pointer swap.
  SessionStorePtr store = file_session_store(std::move(path));
  // Outlives the inner lock, so an old store released here is destroyed after mutex is free.
  SessionStorePtr previous;
  {
    std::unique_lock lock(g.mutex);
    previous = std::exchange(g.store, std::move(store));
  }
  g.switched = true;
  return true;
}

void replace_session_store(SessionStorePtr store) {
  auto& g = global();
  // Declared before the lock and so destroyed after it, with mutex already released.
  SessionStorePtr previous;
  std::unique_lock lock(g.mutex);
  previous = std::exchange(g.store, std::move(store));
}

bool persist_key_filter(std::string_view key) noexcept { return key != "trade_token" && key != "trade_refresh_token"; }

// Session "s1" and key "trade_token" give "trade_token:s1", while "token" and "refresh_token" are
// shared by all sessions.
std::string token_key_filter(std::string_view session_id, std::string_view key) {
  if (session_id.empty() || key == "token" || key == "refresh_token") return std::string(key);
  std::string out;
  out.reserve(key.size() + 1 + session_id.size());
  out.append(key).append(":").append(session_id);
  return out;
}

std::string token_key_filter(const http::HttpClient& client, std::string_view key) {
  return token_key_filter(client.session_id, key);
}

}  // namespace engine::api::session
