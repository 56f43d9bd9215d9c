#include "engine/helper/tls/redirect.h"

namespace engine::helper::tls {

bool is_redirect(std::uint16_t status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep redirect_step(std::uint16_t status, Method method, bool has_location, int followed, int max_redirects) noexcept {
  if (!is_redirect(status) || !has_location || max_redirects <= 0) return {RedirectAction::Deliver, false};
  if (followed >= max_redirects) return {RedirectAction::TooMany, false};
  // 301/302 turn a POST into a GET and 303 turns everything but HEAD into a GET (without the
  // body); 307/308 repeat the request as it was.
  bool to_get = status == 303 || ((status == 301 || status == 302) && method == Method::Post);
  return {RedirectAction::Follow, to_get};
}

bool is_auth_header(std::string_view name) noexcept {
  return name == "authorization" || name == "x-authorization" || name == "cookie" || name.starts_with("x-api-");
}

void prepare_redirect(Request& request, bool to_get, bool cross_origin) {
  if (to_get) {
    request.method = Method::Get;
    request.body.reset();
    request.headers.erase_if([](std::string_view n) {
      return n == "content-type" || n == "content-length" || n == "content-encoding" || n == "transfer-encoding";
    });
  }
  if (cross_origin) request.headers.erase_if(is_auth_header);
}

}  // namespace engine::helper::tls
