/*
 * Supplies the default `call_owned`: it forwards to `call`, whose const parameter leaves the
 * request's contents in place.
 */
#include "engine/api/core/service.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace engine::api::service {

http::AsyncResult<ApiResponse> Service::call_owned(const RequestContext& context, helper::tls::Request& request) {
  return call(context, request);
}

}  // namespace engine::api::service
