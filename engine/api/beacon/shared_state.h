// The two process-wide handles every new `HttpClient` takes when `httpNew` makes it: one more
// sender on the current telemetry client's channel, and one more reference to the shared transport
// client, which worked out the system proxies once, when it was first built.
//
//   auto shared = load_global_shared_state();
//   BeaconService bottom(std::move(shared.beacon), std::make_unique<TransportService>(std::move(shared.transport)));
//
// The telemetry handle is the client found in the process-wide slot at the moment of the call (the
// dead client until `initEngine` swaps the worker's in); it stays on that channel when the slot is
// swapped later. Never fails.
#pragma once

#include "engine/api/beacon/client.h"
#include "engine/api/service/service.h"

namespace engine::api::beacon {

struct GlobalSharedState {
  BeaconClient beacon;
  service::TransportClientPtr transport;  // never null
};

GlobalSharedState load_global_shared_state();

}  // namespace engine::api::beacon
