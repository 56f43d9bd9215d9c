// What the transport reads of the installed hooks beside `build_api_client`. Private to the transport.
#pragma once

#include <functional>

#include "engine/helper/tls/transport.h"

namespace engine::helper::tls {

// The installed system-proxy detection, or empty when none is installed.
std::function<TransportClientPtr(const ClientTlsOptions&)> installed_system_proxy_detection();

}  // namespace engine::helper::tls
