/*
 * Answers three exports with new JavaScript strings: the revision text the build must supply as
 * MC_ENGINE_REVISION, and the results of the engine's crypto functions for argument 0.
 */
#include "binding/utility.h"

#include "engine/util/crypto/crypto.h"
#include "engine/util/crypto/digest.h"

#ifndef MC_ENGINE_REVISION
#error "MC_ENGINE_REVISION is set by the build"
#endif

namespace binding {

std::string_view engine_revision() noexcept { return MC_ENGINE_REVISION; }

napi_value version(CallContext& cx) { return js_new_string(cx.env(), engine_revision()); }

napi_value sha256(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  return js_new_string(cx.env(), engine::util::crypto::sha256_hex(text));
}

// The blob format and its key handling belong to the engine; this only passes the text on.
napi_value encrypt(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  return js_new_string(cx.env(), engine::util::crypto::encrypt_keyed_blob(text));
}

}  // namespace binding
