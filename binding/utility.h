// Utility exports: version, sha256, encrypt. Synchronous, no receiver; they build no runtime and
// need no initEngine.
#pragma once

#include <string_view>

#include "binding/js.h"

namespace binding {

// The engine version text fixed at build time: release tag, commits since it, abbreviated
// revision ("v0.11.12-16-g94882d0f").
std::string_view engine_revision() noexcept;

napi_value version(CallContext& cx);
napi_value sha256(CallContext& cx);
napi_value encrypt(CallContext& cx);

}  // namespace binding
