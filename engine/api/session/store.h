// The session store: the engine's session texts (session and trade tokens, the white-label token,
// a few cached values) under text keys. Every layer of the store implements `SessionStore`; the
// process-wide store is `Cache` over `Crypto` over a backing store (see global.h).
//
//   std::optional<std::string> token = co_await session_store()->get("token");
//   co_await session_store()->set("token", text);
//
// `set`, `remove` and `clear` report no failure: the layer that meets one logs it and the
// operation completes. `get` yields nothing both for a key without a value and for any failure
// below. Keys and values are UTF-8 texts; keys compare byte for byte. Every operation may be
// called from any engine worker thread at the same time; the store must outlive the awaits made
// on it (callers hold the shared handle while they await).
//
// Free of Asio: the operations are engine runtime coroutines; awaiting one needs
// <boost/asio/awaitable.hpp>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace engine::api::session {

template <class T>
using StoreTask = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// What `SessionStore::get_ready` knows: `ready` when the layer could answer without waiting, and
// then `value` is what `get` would have yielded.
struct ReadyValue {
  bool ready = false;
  std::optional<std::string> value;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The layer's name and its inner layer (or the file path), for log lines.
  virtual std::string debug() const = 0;

  virtual StoreTask<std::optional<std::string>> get(std::string key) = 0;
  // `get`'s answer when the layer has it at hand (a cached entry, a key it never asks below for):
  // a caller on a hot path reads that at once and awaits `get` only when it is not ready. The
  // plain layers are never ready.
  virtual ReadyValue get_ready(std::string_view /*key*/) { return {}; }
  virtual StoreTask<void> set(std::string key, std::string value) = 0;
  virtual StoreTask<void> remove(std::string key) = 0;
  virtual StoreTask<void> clear() = 0;
};

using SessionStorePtr = std::shared_ptr<SessionStore>;

}  // namespace engine::api::session
