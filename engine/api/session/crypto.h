// The encrypting layer: every value is enciphered on its way in and deciphered on its way out,
// under the build's store cipher key with an IV derived from the entry's key (engine/util/crypto),
// so a value reads back only under the key it was written with. Keys pass through unchanged.
#pragma once

#include <memory>

#include "engine/api/session/store.h"

namespace engine::api::session {

class Crypto final : public SessionStore {
 public:
  explicit Crypto(std::unique_ptr<SessionStore> inner);

  std::string debug() const override;
  // A stored text that does not decipher (bad Base64, padding or UTF-8) reads as the empty text.
  StoreTask<std::optional<std::string>> get(std::string key) override;
  StoreTask<void> set(std::string key, std::string value) override;
  StoreTask<void> remove(std::string key) override;
  StoreTask<void> clear() override;

 private:
  std::unique_ptr<SessionStore> inner_;
};

}  // namespace engine::api::session
