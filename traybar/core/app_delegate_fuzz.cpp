// Fuzz target for the input side of the ticker: any bytes, cut into reads at places the input
// chooses, go through the line reader and the dispatcher into the recording fakes, with clicks and
// menu choices in between. Nothing may crash, standard output may only ever hold event lines, and
// the item is always exactly as wide as its shown elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "traybar/core/app_delegate.h"
#include "traybar/core/fake_host.h"
#include "traybar/core/fake_status_ui.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool onlyEventLines(std::string_view out) {
  while (!out.empty()) {
    const auto newline = out.find('\n');
    if (newline == std::string_view::npos) return false;
    const auto line = out.substr(0, newline);
    if (!line.starts_with("menuItemClick|") && !line.starts_with("otherClicked|")) return false;
    out.remove_prefix(newline + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace traybar::core;
  testing::FakeHost host;
  testing::FakeStatusUi ui(host);
  AppDelegate app(host, ui);
  app.applicationDidFinishLaunching();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Each read: one control byte (its low bits give the read's length, its top bit asks for a
  // click and a choice afterwards), then that many input bytes.
  while (!rest.empty()) {
    const auto control = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    const std::size_t n = std::min<std::size_t>(rest.size(), (control & 0x3F) + 1);
    app.readChunk(rest.substr(0, n));
    rest.remove_prefix(n);
    host.runMain();
    if ((control & 0x80) != 0) {
      app.handleLogoClick();
      if (!ui.menus.empty() && !ui.menus.back().items.empty()) {
        app.menuItemSelected(ui.menus.back().items[control % ui.menus.back().items.size()].id);
      }
      app.handleOtherClick();
      host.runMain();
    }
  }
  app.endOfInput();
  host.runMain();
  check(onlyEventLines(host.out));
  check(ui.length == ui.view.fittingSize().width);
  return 0;
}
