// The backing store that keeps nothing: the bottom of the in-memory store that serves until the
// file-backed store replaces it. Each operation logs one debug line (target
// "engine::api::session::dummy"); a value is never logged.
#pragma once

#include "engine/api/session/store.h"

namespace engine::api::session {

class Dummy final : public SessionStore {
 public:
  std::string debug() const override;
  StoreTask<std::optional<std::string>> get(std::string key) override;
  StoreTask<void> set(std::string key, std::string value) override;
  StoreTask<void> remove(std::string key) override;
  StoreTask<void> clear() override;
};

}  // namespace engine::api::session
