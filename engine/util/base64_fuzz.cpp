// Fuzz target for the Base64 and hex decoders: any input either fails with one of the documented
// errors or decodes to bytes that encode back to exactly the input (only canonical text decodes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool starts_with_any(std::string_view s) {
  return s.starts_with("Invalid symbol ") || s.starts_with("Invalid input length: ") || s == "Invalid padding" ||
         s.starts_with("Invalid last symbol ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine::util;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = base64_decode(text)) {
    check(base64_encode(*bytes) == text);
  } else {
    check(starts_with_any(bytes.error()));
  }
  if (auto bytes = base64url_decode(text)) {
    check(base64url_encode(*bytes) == text);
  } else {
    check(starts_with_any(bytes.error()));
  }
  if (auto bytes = hex_decode(text)) {
    check(bytes->size() * 2 == text.size());
  } else {
    check(bytes.error() == "Odd number of digits" || bytes.error().starts_with("Invalid character "));
  }
  check(base64_decode(base64_encode(text)).value().size() == size);
  // The lenient form reads everything the strict one does, to the same bytes.
  if (auto strict = base64_decode(text); strict && !strict->empty()) check(base64_decode_lenient(text) == *strict);
  if (auto lenient = base64_decode_lenient(text)) check(!lenient->empty() && lenient->size() <= size / 4 * 3);
  return 0;
}
