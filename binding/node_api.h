// The Node-API functions this module calls, bound by name from the host process at the first
// registration instead of being linked against the host: the module then loads into any host that
// exports them (Node, Electron), and a host that lacks one still loads the module.
//
// Call sites go through the table (`NAPI(create_object)(env, &out)`), never through the global
// `napi_*` declarations.
#pragma once

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

#include <cstdio>

// Every function the module binds, by its name without the "napi_" prefix. The version query comes
// first: it decides the warning about an old host before the rest are looked up.
#define MC_NODE_API_FUNCTIONS(X)                                                                 \
  X(get_version)                                                                                 \
  /* values and objects */                                                                       \
  X(get_undefined) X(get_null) X(get_global) X(get_boolean) X(create_double) X(create_object)    \
  X(get_value_bool) X(get_value_double) X(create_array_with_length) X(get_array_length)          \
  X(get_new_target) X(coerce_to_string) X(typeof) X(strict_equals) X(run_script)                 \
  /* errors */                                                                                   \
  X(throw) X(create_error) X(create_type_error) X(create_range_error)                            \
  X(get_and_clear_last_exception) X(is_exception_pending) X(fatal_error)                         \
  /* type tests */                                                                               \
  X(is_arraybuffer) X(is_typedarray) X(is_buffer) X(is_error) X(is_array) X(is_promise)          \
  /* strings */                                                                                  \
  X(get_value_string_utf8) X(get_value_string_utf16) X(create_string_utf8)                       \
  X(create_string_latin1)                                                                        \
  /* buffers */                                                                                  \
  X(create_arraybuffer) X(get_arraybuffer_info) X(create_typedarray) X(get_typedarray_info)      \
  X(create_buffer) X(get_buffer_info) X(create_external_arraybuffer) X(create_external_buffer)   \
  /* calls and functions */                                                                      \
  X(get_cb_info) X(new_instance) X(call_function) X(create_function)                             \
  /* properties */                                                                               \
  X(set_property) X(get_property) X(set_element) X(get_element)                                  \
  /* scopes */                                                                                   \
  X(open_handle_scope) X(close_handle_scope) X(open_escapable_handle_scope)                      \
  X(close_escapable_handle_scope) X(escape_handle)                                               \
  /* external values and references */                                                           \
  X(create_external) X(get_value_external) X(create_reference) X(reference_ref)                  \
  X(reference_unref) X(delete_reference) X(get_reference_value)                                  \
  /* async work */                                                                               \
  X(create_async_work) X(delete_async_work) X(queue_async_work)                                  \
  /* promises */                                                                                 \
  X(create_promise) X(resolve_deferred) X(reject_deferred)                                       \
  /* version 2 and 3: the event loop, callback scopes, environment clean-up */                   \
  X(get_uv_event_loop) X(async_init) X(async_destroy) X(open_callback_scope)                     \
  X(close_callback_scope) X(add_env_cleanup_hook) X(remove_env_cleanup_hook)                     \
  /* version 4 */                                                                                \
  X(create_threadsafe_function) X(call_threadsafe_function) X(release_threadsafe_function)       \
  X(ref_threadsafe_function) X(unref_threadsafe_function)                                        \
  /* version 5 */                                                                                \
  X(create_date) X(get_date_value) X(is_date) X(add_finalizer)                                   \
  /* version 6 */                                                                                \
  X(get_all_property_names) X(set_instance_data) X(get_instance_data)                           \
  X(create_bigint_int64) X(create_bigint_uint64) X(create_bigint_words)                          \
  X(get_value_bigint_int64) X(get_value_bigint_uint64) X(get_value_bigint_words)                 \
  /* version 8 */                                                                                \
  X(object_freeze) X(object_seal) X(type_tag_object) X(check_object_type_tag)

namespace binding {

// The lowest Node-API version whose functions the module relies on.
inline constexpr unsigned minimum_node_api_version = 8;

// The function table. Every entry is callable: a function the host lacks is bound to a stub that
// faults with "Node-API symbol has not been loaded".
struct NodeApi {
#define MC_NODE_API_FIELD(name) decltype(&::napi_##name) napi_##name;
  MC_NODE_API_FUNCTIONS(MC_NODE_API_FIELD)
#undef MC_NODE_API_FIELD
};

// Where the names are looked up. On Linux and macOS the running process's own symbols (the host
// executable exports Node-API); on Windows the host executable's export table (GetProcAddress on
// the module that started the process).
class SymbolSource {
 public:
  virtual ~SymbolSource() = default;
  // The address of `name` (a NUL-terminated "napi_…" name), or nullptr when the host lacks it.
  virtual void* find(const char* name) = 0;
};

// The source for the running process (dlsym over the global scope).
SymbolSource& process_symbols();

// Resolves every function of the table from `source` into a fresh table. Calls the version query
// first (with `env`): a failing status is a fault; a version below the minimum is reported on
// `diagnostics` and binding goes on. Each missing function is reported as one "WARN: " line and
// bound to its stub. `diagnostics` may be null.
NodeApi resolve_node_api(SymbolSource& source, napi_env env, std::FILE* diagnostics);

// Binds the process-wide table from the process's symbols at the first registration of the
// process, reporting on standard error; later calls (worker environments) keep the first table.
void bind_node_api_once(napi_env env);

// Installs `table` as the process-wide table (tests with a fake host).
void install_node_api(const NodeApi& table);

// The process-wide table. Before binding every entry is a stub.
const NodeApi& node_api() noexcept;

}  // namespace binding

// Call sites write `NAPI(create_object)(env, &out)`: the call goes through the table, never to the
// global `napi_*` declaration, so the library holds no undefined reference to the host.
#define NAPI(name) (::binding::node_api().napi_##name)
