/*
 * Ends the chain of stores without keeping anything: writes are only logged, and a read finds
 * nothing.
 */
#include "engine/api/session/dummy.h"

#include <boost/asio/awaitable.hpp>

#include "engine/log/log.h"

namespace engine::api::session {
namespace {
constexpr std::string_view target = "engine::api::session::dummy";
}

std::string Dummy::debug() const { return "Dummy"; }

StoreTask<std::optional<std::string>> Dummy::get(std::string key) {
  LOG_DEBUG(target, "get session key {}", key);
  // Absent even after a set of the same key, so values last only as long as a layer above holds
  // them.
  co_return std::nullopt;
}

StoreTask<void> Dummy::set(std::string key, std::string /*value*/) {
  LOG_DEBUG(target, "set session key {}", key);
  co_return;
}

StoreTask<void> Dummy::remove(std::string key) {
  LOG_DEBUG(target, "remove session key {}", key);
  co_return;
}

StoreTask<void> Dummy::clear() {
  LOG_DEBUG(target, "clear session");
  co_return;
}

}  // namespace engine::api::session
