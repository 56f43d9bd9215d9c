// Device and platform exports: getDeviceId, getDeviceModel, getDeviceName, getPlatformName,
// getSystemVersion. Synchronous, no receiver, arguments ignored; each reads afresh.
#pragma once

#include "binding/js.h"

namespace binding::system_info {

napi_value get_device_id(CallContext& cx);
napi_value get_device_model(CallContext& cx);
napi_value get_device_name(CallContext& cx);
napi_value get_platform_name(CallContext& cx);
napi_value get_system_version(CallContext& cx);

}  // namespace binding::system_info
