// Colour texts of the protocol: "rgba(r,g,b,a)" with r, g and b from 0 to 255 and the opacity a
// from 0 to 1.
#pragma once

#include <string_view>

#include "traybar/core/status_ui.h"

namespace traybar::core {

// Reads a number the way the platform's `floatValue` reads text: leading white space skipped, the
// longest prefix that is a decimal number (sign, digits, point, exponent) read as a 32-bit float,
// 0 when there is none; an overflow gives an infinity.
float floatValue(std::string_view text);

// Every "rgba(" and ")" is removed and the rest split at ",". Four pieces give r/255, g/255, b/255
// and the opacity as written (not divided); any other count gives opaque black. Pieces are read by
// `floatValue`, so "rgba(255, 0, 0, 1)" and "255,0,0,1" are red, "rgb(255,0,0)" (three pieces) is
// black and "rgba(ff,0,0,1)" is black with full opacity.
Color colorFromRGBAString(std::string_view text);

}  // namespace traybar::core
