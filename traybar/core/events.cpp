#include "traybar/core/events.h"

#include <cstdio>

namespace traybar::core {

namespace {

// printf's "%.0f" rounds the exact binary value with ties to even and keeps the sign of a negative
// value that rounds to zero ("-0"), which is what the application has always been sent. No locale
// is ever set in this program, so the C locale applies (no decimal point is printed anyway).
std::string wholeNumber(double v) {
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.0f", v);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string menuItemClickLine(std::string_view id) {
  std::string line = "menuItemClick|";
  line += id;
  line += '\n';
  return line;
}

std::string otherClickedLine(double x, double y) {
  return "otherClicked|" + wholeNumber(x) + "|" + wholeNumber(y) + "\n";
}

Rect referenceScreen(const std::vector<Rect>& screens, const Rect& mainScreen) {
  const Rect* found = nullptr;
  for (const auto& screen : screens) {
    if (screen.x == 0 && screen.y == 0) found = &screen;
  }
  return found != nullptr ? *found : mainScreen;
}

Point itemPosition(const Rect& window, const Rect& reference) {
  return Point{window.x, reference.height - (window.y + window.height)};
}

}  // namespace traybar::core
