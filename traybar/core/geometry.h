// Points, sizes and rectangles in points, in the platform's bottom-left, y-up coordinates (a view's
// own space or the screens' global space).
#pragma once

#include <string>

namespace traybar::core {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;

  // Left and bottom edges inside, right and top edges outside, as a hit test on a view counts.
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

// Texts for the debug lines: "{x, y}", "{{x, y}, {w, h}}".
std::string describe(Point p);
std::string describe(Size s);
std::string describe(const Rect& r);

}  // namespace traybar::core
