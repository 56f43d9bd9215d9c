// Hands the client module the plain transport service as the service of every fresh client. The
// client sits below the services and cannot build one itself; it runs at load time so that every
// program linking the services (the add-on and each test) gets it without a call of its own. The
// module's link options name `mc_api_service_base_installed`, so the linker always takes this file.
#include <memory>

#include "engine/api/http/client.h"
#include "engine/api/service/transport_service.h"

namespace engine::api::service {
namespace {

ServicePtr make_transport_service(TransportClientPtr transport) {
  return std::make_shared<TransportService>(std::move(transport));
}

bool install() {
  http::install_base_service_maker(&make_transport_service);
  return true;
}

}  // namespace
}  // namespace engine::api::service

extern "C" {
// Read by nobody: its name is what the link options ask for.
extern const bool mc_api_service_base_installed;
const bool mc_api_service_base_installed = engine::api::service::install();
}
