// Fuzz target for the ticker's text parsers: colours, numbers and menu options. Nothing may crash;
// a colour is black unless the text has exactly three commas once its wrappers are removed, and
// every menu option parsed from valid UTF-8 is valid UTF-8 again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/util/text/utf8.h"
#include "traybar/core/color.h"
#include "traybar/core/command_line.h"
#include "traybar/core/menu_options.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace traybar::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)floatValue(text);
  const Color color = colorFromRGBAString(text);
  std::string stripped(text);
  for (std::string_view cut : {"rgba(", ")"}) {
    for (auto at = stripped.find(cut); at != std::string::npos; at = stripped.find(cut, at)) stripped.erase(at, cut.size());
  }
  if (std::count(stripped.begin(), stripped.end(), ',') != 3) check(color == (Color{0, 0, 0, 1}));

  const CommandLine line = splitCommandLine(text);
  check(line.count <= CommandLine::kMaxParameters);
  check(line.command.find('|') == std::string_view::npos);

  if (auto options = parseMenuOptions(text); options && engine::util::text::is_valid_utf8(text)) {
    for (const auto& option : *options) {
      check(engine::util::text::is_valid_utf8(option.label));
      if (option.id) check(engine::util::text::is_valid_utf8(*option.id));
    }
  }
  (void)menuAppearanceFor(text);
  return 0;
}
