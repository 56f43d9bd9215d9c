// Fuzz target: the text channel's data reader over any text. Checks beyond "no fault": whatever it
// accepts is JSON whose compact text parses back to the same value, and the text it accepted is
// the canonical Base64 of some bytes (encoding the decoded bytes gives the text back).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/ws/text/response_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = engine::ws::text::read_text_response_data(engine::util::json::Value(text));
  if (!value) return 0;
  auto bytes = engine::util::base64_decode(text);
  if (!bytes || engine::util::base64_encode(std::span<const std::uint8_t>(*bytes)) != text) {
    std::fprintf(stderr, "text_response_data_fuzz: accepted a text that is not canonical Base64\n");
    std::abort();
  }
  auto again = engine::util::json::parse(engine::util::json::to_text(*value));
  if (!again || !(*again == *value)) {
    std::fprintf(stderr, "text_response_data_fuzz: JSON does not round-trip\n");
    std::abort();
  }
  return 0;
}
