/*
 * Formats points, sizes and rectangles as text for debug lines; in each fmt pattern a doubled
 * brace prints one literal brace.
 */
#include "traybar/core/geometry.h"

#include <fmt/format.h>

namespace traybar::core {

std::string describe(Point p) { return fmt::format("{{{:g}, {:g}}}", p.x, p.y); }
std::string describe(Size s) { return fmt::format("{{{:g}, {:g}}}", s.width, s.height); }
std::string describe(const Rect& r) {
  return fmt::format("{{{}, {}}}", describe(Point{r.x, r.y}), describe(Size{r.width, r.height}));
}

}  // namespace traybar::core
