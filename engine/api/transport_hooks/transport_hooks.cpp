#include "engine/api/transport_hooks/transport_hooks.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/api/beacon/client.h"
#include "engine/api/dns/resolve.h"
#include "engine/api/proxy/proxy.h"
#include "engine/api/transport_hooks/server_cert.h"
#include "engine/helper/pinning/pinning.h"
#include "engine/helper/tls/transport.h"
#include "engine/util/json/write.h"

namespace engine::api::transport_hooks {

namespace tls = helper::tls;
namespace pinning = helper::pinning;

void install_engine_transport_hooks() {
  tls::TransportHooks hooks;
  hooks.make_resolver = [] { return dns::make_dns_resolver(); };
  hooks.make_proxy_hook = [](const tls::ClientTlsOptions&) { return proxy::make_system_proxy_hook(); };
  hooks.make_verify_hook = [](const tls::ClientTlsOptions& options) -> tls::PeerCheck {
    auto verifier = pinning::enable_ssl_pinning(options, [](std::string host) { return fetch_server_cert(std::move(host)); });
    if (!verifier) return {};
    tls::PeerCheck check;
    check.verify_hook = [verifier](const tls::PeerCertificates& peer) { return verifier->check(peer); };
    check.peer_fetch = [verifier](std::string host) { return verifier->prepare(std::move(host)); };
    return check;
  };
  hooks.detect_system_proxy = [](const tls::ClientTlsOptions& options) { return proxy::detect_system_proxy(options); };
  tls::install_transport_hooks(std::move(hooks));
}

void install_pinning_telemetry() {
  pinning::set_pinning_telemetry([](std::string_view control_id, std::string ext_json) {
    beacon::init_beacon_global();
    std::string event = R"({"object_id":"Engine","type":1,"control_id":)";
    util::json::append_quoted(event, control_id);
    event += R"(,"ext":)";
    event += ext_json;
    event += '}';
    // A closed telemetry channel hands the event back; pinning never depends on telemetry.
    (void)beacon::global_beacon_client().submit(beacon::BeaconType::Engine, std::move(event));
  });
}

}  // namespace engine::api::transport_hooks
