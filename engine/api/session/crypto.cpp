/*
 * Wraps another store so that values pass through the cipher in both directions, while remove,
 * clear and the keys go straight on to the inner store.
 */
#include "engine/api/session/crypto.h"

#include <boost/asio/awaitable.hpp>

#include "engine/util/crypto/crypto.h"

namespace engine::api::session {

Crypto::Crypto(std::unique_ptr<SessionStore> inner) : inner_(std::move(inner)) {}

std::string Crypto::debug() const { return "Crypto { inner: " + inner_->debug() + " }"; }

StoreTask<std::optional<std::string>> Crypto::get(std::string key) {
  auto stored = co_await inner_->get(key);
  // An absent entry stays absent and never reaches the cipher.
  if (!stored) co_return std::nullopt;
  co_return util::crypto::decrypt_with_store_key(key, *stored);
}

StoreTask<void> Crypto::set(std::string key, std::string value) {
  // Sealed first, because the key is needed for the cipher before it is moved into the inner call.
  auto sealed = util::crypto::encrypt_with_store_key(key, value);
  co_await inner_->set(std::move(key), std::move(sealed));
}

StoreTask<void> Crypto::remove(std::string key) { co_await inner_->remove(std::move(key)); }

StoreTask<void> Crypto::clear() { co_await inner_->clear(); }

}  // namespace engine::api::session
