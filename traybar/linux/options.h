// Command-line options of the Linux `traybar`. On the product's platform the status bar, the
// screens and the appearance come from the system; here they are given, with defaults that match
// one 1440 × 900 screen with a 24-point menu bar.
//
//   --png PATH            draw the menu-bar strip into PATH after every change
//   --headless            draw nothing unless asked over the control socket
//   --control PATH        listen for test commands on a Unix socket at PATH
//   --scale 1|2           pixel density of the screen the item is on
//   --appearance NAME     the effective appearance: "light", "dark" or an appearance name
//   --screen X,Y,W,H      a screen frame (repeat for several; global bottom-left coordinates)
//   --main-screen N       the index of the screen with the keyboard focus
//   --item-window X,Y     the origin of the item's window (its width follows the item)
//   --no-item-window      the item has no window
//   --bar-height H        the height of the menu bar and of the item's button
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "traybar/core/geometry.h"

namespace traybar::stand_in {

struct Options {
  std::optional<std::string> pngPath;
  bool headless = false;
  std::optional<std::string> controlPath;
  double scale = 1;
  std::string appearance = "NSAppearanceNameAqua";
  std::vector<core::Rect> screens{{0, 0, 1440, 900}};
  std::size_t mainScreen = 0;
  std::optional<core::Point> itemWindowOrigin = core::Point{1200, 876};
  double barHeight = 24;
};

// Parses argv[1..]; the error is a one-line message for standard error.
std::expected<Options, std::string> parseOptions(const std::vector<std::string>& args);

// True for an appearance drawn light on dark.
bool isDarkAppearance(const std::string& name);

}  // namespace traybar::stand_in
