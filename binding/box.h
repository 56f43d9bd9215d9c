// Boxes: JavaScript external values that own one engine object (`App`, `JsHttp`, `JsWs`).
//
// Every box is tagged with the module's type tag, a 128-bit value drawn once per process from the
// system's random source, so externals made by other modules or by another copy of this library
// are refused. Inside, the box knows its kind; a receiver of another kind is refused with the
// TypeError "failed to downcast any to <kind's type name>". The host's finalizer drops the object
// on the JavaScript thread when the external is collected.
#pragma once

#include <string_view>
#include <utility>

#include "binding/js.h"

namespace binding {

// The identity of one box kind; compared by address.
struct BoxKind {
  std::string_view type_name;
};

class BoxBase {
 public:
  explicit BoxBase(const BoxKind& kind) : kind_(&kind) {}
  virtual ~BoxBase() = default;
  BoxBase(const BoxBase&) = delete;
  BoxBase& operator=(const BoxBase&) = delete;
  const BoxKind& kind() const noexcept { return *kind_; }

 private:
  const BoxKind* kind_;
};

// A box of T. T names its kind with `static const BoxKind box_kind;` or through a specialisation of
// BoxTraits.
template <class T>
struct BoxTraits {
  static const BoxKind& kind() { return T::box_kind; }
};

template <class T>
class Box final : public BoxBase {
 public:
  explicit Box(T value) : BoxBase(BoxTraits<T>::kind()), value_(std::move(value)) {}
  T& value() noexcept { return value_; }

 private:
  T value_;
};

// The module's type tag (drawn on first use; a failure to draw it is a fault).
const napi_type_tag& module_type_tag();

// Wraps `box` in a tagged external that owns it; the finalizer deletes it.
napi_value js_box_raw(napi_env env, BoxBase* box);

// The box behind `value` when it is a tagged external of this copy of the module, else nullptr.
BoxBase* unbox_raw(napi_env env, napi_value value);

template <class T>
napi_value js_box(napi_env env, T value) {
  return js_box_raw(env, new Box<T>(std::move(value)));
}

// The receiver of the call as a T box; on mismatch throws the downcast TypeError and returns null.
// The pointer is valid for the call only.
template <class T>
T* downcast_this(CallContext& cx) {
  BoxBase* box = unbox_raw(cx.env(), cx.receiver());
  if (!box || &box->kind() != &BoxTraits<T>::kind()) {
    js_throw_type_error(cx.env(), downcast_message(BoxTraits<T>::kind().type_name));
    return nullptr;
  }
  return &static_cast<Box<T>*>(box)->value();
}

}  // namespace binding
