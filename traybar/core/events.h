// The event lines written to standard output, and the position the "otherClicked" event reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "traybar/core/geometry.h"

namespace traybar::core {

// "menuItemClick|<id>\n"; an item without an id reports "(null)".
std::string menuItemClickLine(std::string_view id);

// "otherClicked|x|y\n", each number rounded to a whole number (ties to even) and printed without a
// decimal point, a negative value (also one that rounds to zero) keeping its minus sign.
std::string otherClickedLine(double x, double y);

// The screen the position is measured from: the last screen, in the system's order, whose frame
// origin is exactly (0, 0); the main screen when none is.
Rect referenceScreen(const std::vector<Rect>& screens, const Rect& mainScreen);

// The top-left corner of the item's window in top-left, y-down coordinates whose origin is the
// top-left corner of the reference screen: an item in that screen's menu bar has y = 0.
Point itemPosition(const Rect& window, const Rect& reference);

}  // namespace traybar::core
