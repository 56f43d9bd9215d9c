#include "binding/utility.h"

#ifndef MC_ENGINE_REVISION
#error "MC_ENGINE_REVISION is set by the build"
#endif

namespace binding {

std::string_view engine_revision() noexcept { return MC_ENGINE_REVISION; }

napi_value version(CallContext& cx) { return js_new_string(cx.env(), engine_revision()); }

}  // namespace binding
