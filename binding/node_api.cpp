#include "binding/node_api.h"

#include "binding/fake_node_api.h"

#include <cstdint>
#include <mutex>
#include <string_view>

#include "engine/runtime/fault.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace binding {
namespace {

[[noreturn]] void missing_symbol() { engine::fault("Node-API symbol has not been loaded"); }

// One stub per function type: it takes the same arguments, so a call through the table type-checks
// and lands here when the host did not provide the function.
template <class F>
struct StubFor;
template <class R, class... A>
struct StubFor<R (*)(A...)> {
  static R call(A...) { missing_symbol(); }
};

constexpr NodeApi stub_table() {
  NodeApi table{};
#define MC_NODE_API_STUB(name) table.napi_##name = &StubFor<decltype(table.napi_##name)>::call;
  MC_NODE_API_FUNCTIONS(MC_NODE_API_STUB)
#undef MC_NODE_API_STUB
  return table;
}

// Trivially destructible and constant-initialised: usable before binding (every entry a stub) and
// nothing to tear down at exit.
constinit NodeApi g_table = stub_table();

class ProcessSymbols final : public SymbolSource {
 public:
  void* find(const char* name) override {
#if defined(_WIN32)
    // The host executable, not this library: Node-API lives in the program that started the process.
    return reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), name));
#else
    return ::dlsym(RTLD_DEFAULT, name);
#endif
  }
};

template <class F>
void bind_one(SymbolSource& source, const char* name, F& slot, std::FILE* diagnostics) {
  if (void* address = source.find(name)) {
    slot = reinterpret_cast<F>(address);
  } else if (diagnostics) {
    std::fprintf(diagnostics, "WARN: Node-API function %s was not found in the host\n", name);
  }
}

}  // namespace

SymbolSource& process_symbols() {
  // Never destroyed: the table may be bound from a worker environment late in the process.
  static auto* source = new ProcessSymbols();
  return *source;
}

NodeApi resolve_node_api(SymbolSource& source, napi_env env, std::FILE* diagnostics) {
  NodeApi table = stub_table();
  bind_one(source, "napi_get_version", table.napi_get_version, diagnostics);
  std::uint32_t version = 0;
  if (table.napi_get_version(env, &version) != napi_ok) engine::fault("fail to query the Node-API version");
  if (version < minimum_node_api_version && diagnostics) {
    std::fprintf(diagnostics,
                 "Minimum required Node-API version %u, found %u.\n\n"
                 "See the Node-API version matrix: https://nodejs.org/api/n-api.html#node-api-version-matrix\n",
                 minimum_node_api_version, version);
  }
#define MC_NODE_API_BIND(name) \
  if (std::string_view(#name) != "get_version") bind_one(source, "napi_" #name, table.napi_##name, diagnostics);
  MC_NODE_API_FUNCTIONS(MC_NODE_API_BIND)
#undef MC_NODE_API_BIND
  return table;
}

void bind_node_api_once(napi_env env) {
  // Never destroyed; std::once_flag has a trivial destructor anyway.
  static std::once_flag once;
  std::call_once(once, [env] { g_table = resolve_node_api(process_symbols(), env, stderr); });
}

void install_node_api(const NodeApi& table) { g_table = table; }

namespace testing {
NodeApi stub_node_api() { return stub_table(); }
}  // namespace testing

const NodeApi& node_api() noexcept { return g_table; }

}  // namespace binding
