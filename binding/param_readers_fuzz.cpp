// Fuzz target: the readers of the texts JavaScript hands the exports (the App's state change,
// mount and refresh messages, the HTTP client configuration and request options).
//
// Checks beyond "no crash": every failure has a text; a state change that reads only holds the
// fields its text names; a mount message that reads came from an object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binding/app_js.h"
#include "engine-signal/app/app.h"
#include "engine-signal/app/user_tasks.h"
#include "binding/http_js.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = binding::read_mutable_state(text)) {
    if (state->aaid && text.find("aaid") == std::string_view::npos && text.find('[') == std::string_view::npos)
      std::abort();
  } else if (state.error().empty()) {
    std::abort();
  }
  if (auto mount = binding::read_mount_component(text)) {
    if (text.find('{') == std::string_view::npos) std::abort();
  } else if (mount.error().empty()) {
    std::abort();
  }
  if (auto refresh = binding::read_refresh(text); !refresh && refresh.error().empty()) std::abort();
  if (auto config = binding::read_http_client_config(text); !config && config.error().empty()) std::abort();
  if (auto options = binding::read_http_request_options(text); !options && options.error().empty()) std::abort();
  return 0;
}
