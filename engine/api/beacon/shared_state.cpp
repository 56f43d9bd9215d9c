/*
 * Runs the telemetry global's init before reading its client, then pairs that with the default
 * transport client.
 */
#include "engine/api/beacon/shared_state.h"

#include "engine/helper/tls/transport.h"

namespace engine::api::beacon {

GlobalSharedState load_global_shared_state() {
  init_beacon_global();
  return GlobalSharedState{global_beacon_client(), helper::tls::default_transport_client()};
}

}  // namespace engine::api::beacon
