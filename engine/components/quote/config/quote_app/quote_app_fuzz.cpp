// Fuzz target for the quote configuration reader: any text either fails to read or reads to a
// configuration whose written text reads back to an equal configuration and is written again the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/components/quote/config/quote_app/quote_app.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine::components::quote::config::quote_app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = read_quote_app_config(text);
  if (!config) {
    check(!config.error().empty());
    return 0;
  }
  const std::string written = write_quote_app_config(*config);
  auto back = read_quote_app_config(written);
  check(back.has_value());
  check(*back == *config);
  // Map order may differ between two records, so only the first record's text is compared with
  // itself: writing the same record twice gives the same text.
  check(write_quote_app_config(*config) == written);
  return 0;
}
