// The process-wide hook registry and the builder of every engine transport client.
#include <mutex>

#include "engine/helper/tls/hooks_impl.h"
#include "engine/helper/tls/transport.h"

namespace engine::helper::tls {

namespace {

std::mutex hooks_mutex;
// Built on first use, so hooks may be installed during static initialization. Use the reference
// only while holding the mutex.
TransportHooks& installed_hooks() {
  static TransportHooks hooks;
  return hooks;
}

}  // namespace

void install_transport_hooks(TransportHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks() = std::move(hooks);
}

// Returns a copy, which the caller runs without the lock.
std::function<TransportClientPtr(const ClientTlsOptions&)> installed_system_proxy_detection() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks().detect_system_proxy;
}

TransportBuilder build_api_client(const ClientTlsOptions& options) {
  TransportHooks hooks;
  {
    // Only the copy happens under the lock: a factory called below may itself use the registry
    // without deadlock.
    std::lock_guard lock(hooks_mutex);
    hooks = installed_hooks();
  }
  TransportSettings settings;
  settings.total_timeout = std::chrono::seconds(15);
  settings.idle_per_host = 2;
  settings.idle_timeout = std::chrono::seconds(90);
  settings.max_redirects = 10;
  // An explicit proxy wins, and the proxy hook's factory is then not even called.
  if (options.proxy) settings.proxy = options.proxy;
  else if (hooks.make_proxy_hook) settings.proxy_hook = hooks.make_proxy_hook(options);
  if (hooks.make_resolver) settings.resolver = hooks.make_resolver();
  // Without pins both the verify hook and the peer fetch stay unset.
  if (!options.pins.empty() && hooks.make_verify_hook) {
    PeerCheck check = hooks.make_verify_hook(options);
    settings.verify_hook = std::move(check.verify_hook);
    settings.peer_fetch = std::move(check.peer_fetch);
  }
  return TransportBuilder(std::move(settings));
}

}  // namespace engine::helper::tls
