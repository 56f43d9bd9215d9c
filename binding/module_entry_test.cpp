// The built marketcore.node loaded by this program acting as an old host: it provides only the
// version query (answering 7) and napi_get_undefined. Loading must warn, never crash, and hand the
// exports object back.
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define NAPI_VERSION 8
#include <node_api.h>

// The old host's two functions, found by name through this program's dynamic symbols. The program
// links nothing of the module's core: a second copy of it in one process would register the
// protocol-buffer descriptors twice with the shared protobuf library.
extern "C" {
NAPI_EXTERN napi_status napi_get_version(napi_env, std::uint32_t* result) {
  *result = 7;
  return napi_ok;
}
NAPI_EXTERN napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = reinterpret_cast<napi_value>(0x1234);
  return napi_ok;
}
}

namespace {

using ::testing::HasSubstr;

TEST(ModuleEntry, OldHostWithoutMostFunctionsGetsTheModuleLoaded) {
  void* module = ::dlopen(MC_MARKETCORE_NODE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Entry = napi_value (*)(napi_env, napi_value);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "napi_register_module_v1"));
  ASSERT_NE(entry, nullptr);
  // Nothing else of the library is visible.
  EXPECT_EQ(::dlsym(module, "_ZN7binding8node_apiEv"), nullptr);

  ::testing::internal::CaptureStderr();
  auto exports = reinterpret_cast<napi_value>(0x42);
  napi_value returned = entry(reinterpret_cast<napi_env>(0x1), exports);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(returned, exports);
  EXPECT_THAT(err, HasSubstr("Minimum required Node-API version 8, found 7."));
  EXPECT_THAT(err, HasSubstr("WARN: Node-API function napi_create_function was not found"));
  // Registration reached a missing function: the fault was reported, not thrown into the host.
  EXPECT_THAT(err, HasSubstr("Node-API symbol has not been loaded"));
}

}  // namespace
