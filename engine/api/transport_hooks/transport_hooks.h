// Where the engine's transport is put together: the pieces that make a request (the transport,
// the pinning check) know nothing of the engine's resolver, proxies, back-end or telemetry; the
// host installs these once at start-up and every transport client built afterwards uses them.
#pragma once

namespace engine::api::transport_hooks {

// Every transport client that `build_api_client` makes from now on resolves through the engine's
// resolver, follows the system proxies and checks pinned certificates (fetching a pinned host's
// certificate from the back-end, `fetch_server_cert`); the process-wide client, made after this,
// is made by the system-proxy detection, which logs the proxies it finds.
void install_engine_transport_hooks();

// The pinning check's telemetry ("SSLPinning", "SSLPinningFailed") goes to the process-wide
// telemetry handle; a failed send is ignored.
void install_pinning_telemetry();

}  // namespace engine::api::transport_hooks
