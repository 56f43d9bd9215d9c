/*
 * Hands engine objects to JavaScript as tagged externals and gets them back. js_box_raw ties a box
 * to its external and finalizer, and unbox_raw returns the pointer only after the module tag
 * matches; the box's kind is left to downcast_this.
 */
#include "binding/box.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/random.h>

#include "engine/runtime/fault.h"

namespace binding {
namespace {

// All zero until draw_tag has run, so read it through module_type_tag().
napi_type_tag g_tag{};
std::once_flag g_tag_once;

void draw_tag() {
  unsigned char bytes[sizeof(napi_type_tag)];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked: after 10 of 16, the next round asks for 6 at
  // offset 10.
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      engine::fault("fail to draw the module type tag");
    }
    filled += static_cast<std::size_t>(got);
  }
  std::memcpy(&g_tag, bytes, sizeof g_tag);
}

// BoxBase's virtual destructor makes this destroy the engine object inside too.
void finalize_box(napi_env, void* data, void*) { delete static_cast<BoxBase*>(data); }

}  // namespace

const napi_type_tag& module_type_tag() {
  std::call_once(g_tag_once, draw_tag);
  return g_tag;
}

napi_value js_box_raw(napi_env env, BoxBase* box) {
  napi_value external = nullptr;
  napi_status status = NAPI(create_external)(env, box, &finalize_box, nullptr, &external);
  // No external owns the box yet, so no finalizer would free it.
  if (status != napi_ok) {
    delete box;
    check_status(status, "napi_create_external");
  }
  MC_NAPI_CHECK(NAPI(type_tag_object)(env, external, &module_type_tag()));
  return external;
}

BoxBase* unbox_raw(napi_env env, napi_value value) {
  // The type and tag tests must precede the cast, as another module's external may point at
  // anything.
  if (!value || js_typeof(env, value) != napi_external) return nullptr;
  bool tagged = false;
  MC_NAPI_CHECK(NAPI(check_object_type_tag)(env, value, &module_type_tag(), &tagged));
  if (!tagged) return nullptr;
  void* data = nullptr;
  MC_NAPI_CHECK(NAPI(get_value_external)(env, value, &data));
  return static_cast<BoxBase*>(data);
}

}  // namespace binding
