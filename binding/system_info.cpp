/*
 * Answers JavaScript's device and platform queries by reading one field of the engine's current
 * system info and copying it into a new JavaScript string.
 */
#include "binding/system_info.h"

#include "engine-native/system_info/system_info.h"

namespace binding::system_info {

using engine_native::system_info::current_system_info;

// The returned handle belongs to this call's environment and handle scope, so it must not be
// cached across calls.
napi_value get_device_id(CallContext& cx) { return js_new_string(cx.env(), current_system_info().device_id()); }
napi_value get_device_model(CallContext& cx) { return js_new_string(cx.env(), current_system_info().device_model()); }
napi_value get_device_name(CallContext& cx) { return js_new_string(cx.env(), current_system_info().device_name()); }
napi_value get_platform_name(CallContext& cx) { return js_new_string(cx.env(), current_system_info().platform_name()); }
napi_value get_system_version(CallContext& cx) { return js_new_string(cx.env(), current_system_info().system_version()); }

}  // namespace binding::system_info
