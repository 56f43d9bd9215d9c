// The export table: every JavaScript function of the module, in registration order, with its
// native name (the function's `name` as JavaScript sees it). A row whose callback is null is not
// registered yet; its subsystem fills it in place.
#pragma once

#include <span>
#include <string_view>

#include "binding/node_api.h"

namespace binding {

struct ExportRow {
  std::string_view js_name;
  std::string_view native_name;
  napi_callback callback;  // null: not available in this build yet
};

std::span<const ExportRow> export_table() noexcept;

}  // namespace binding
