// Private: finds the first syntax fault of a JSON text, in the reader's own wording.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace engine::util::json::detail {

struct SyntaxFault {
  std::string_view message;
  std::size_t offset;  // bytes read when reading stopped (the position is just after them)
};

// Nothing when the text is well formed (nesting at most 128, texts valid UTF-8, numbers finite).
std::optional<SyntaxFault> check_syntax(std::string_view text);

}  // namespace engine::util::json::detail
