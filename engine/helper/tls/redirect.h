// What a hop's answer asks of the request: deliver it, give up, or follow its location, and how
// the request changes on the way to the next hop.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/helper/tls/message.h"

namespace engine::helper::tls {

enum class RedirectAction : std::uint8_t {
  Deliver,  // the answer is the request's answer (no redirect, no location, or redirects are off)
  TooMany,  // a redirect past the allowance
  Follow,   // on to the location
};

struct RedirectStep {
  RedirectAction action = RedirectAction::Deliver;
  bool to_get = false;  // Follow only: the next hop is a GET without the body
};

bool is_redirect(std::uint16_t status) noexcept;

// `followed` redirects were taken before this answer; `max_redirects` <= 0 turns following off.
RedirectStep redirect_step(std::uint16_t status, Method method, bool has_location, int followed, int max_redirects) noexcept;

// Headers that authenticate the engine to its back-end: never sent to another origin.
bool is_auth_header(std::string_view name) noexcept;

// Makes `request` the next hop's: a GET without body and body headers when `to_get`, without the
// auth headers when the location leaves the first hop's origin.
void prepare_redirect(Request& request, bool to_get, bool cross_origin);

}  // namespace engine::helper::tls
