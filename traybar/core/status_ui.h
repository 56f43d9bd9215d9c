// The status item as the delegate drives it: the elements of the item's view, the text images, the
// logo decoder and the logo menu. Every call is made on the main thread.
//
// On AppKit this maps onto the status item's view and its stack of image views and text field; on
// other platforms an implementation keeps a `StatusViewModel` (status_view_model.h), which lays the
// elements out the same way and classifies clicks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "traybar/core/geometry.h"

namespace traybar::core {

// An RGB colour with opacity. Components are kept as given (a parsed text can hold values outside
// 0..1); a renderer clamps them.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

// One run of an attributed text: its characters and their foreground colour, nothing else.
struct TextRun {
  std::string text;
  Color color;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};
using AttributedText = std::vector<TextRun>;

// An image made by the platform: a text image, a decoded logo, a blank placeholder.
class Image {
 public:
  virtual ~Image() = default;
  // Size in points.
  virtual Size size() const = 0;
  // The platform's description, for the debug lines.
  virtual std::string description() const = 0;
};
using ImageRef = std::shared_ptr<const Image>;

// One item of the logo menu. An item without an id reports "(null)" when chosen.
struct MenuOption {
  std::string label;
  std::optional<std::string> id;
  friend bool operator==(const MenuOption&, const MenuOption&) = default;
};

class StatusUi {
 public:
  virtual ~StatusUi() = default;

  // The view's elements. The logo keeps the view's size; a name image, a title or a trailing image
  // shows its element again (also while the detail is hidden) and resizes the view to fit; a null
  // name or trailing image hides that element.
  virtual void setLogoImage(ImageRef image) = 0;
  virtual void setNameImage(ImageRef image) = 0;
  virtual void setAttributedTitle(AttributedText title) = 0;
  virtual void setTrailingImage(ImageRef image) = 0;
  // Shows (true) or hides the name image, the text and the trailing image; the size is left to
  // `updateStatusItemSize`.
  virtual void setSubviewsVisible(bool visible) = 0;
  // Fits the view to its visible elements, makes it as high as the status bar button, and sets the
  // item's length to its width.
  virtual void updateStatusItemSize() = 0;
  // The logo view's frame as text, for a debug line.
  virtual std::string logoFrameDescription() = 0;

  // A template image of `text` in the system font of 12 points, at the pixel density of the screen
  // the item is on (the main screen when its window has none): transparent apart from the glyphs.
  virtual ImageRef templateImageFromText(std::string_view text) = 0;
  // The image these bytes hold, or null when they hold none the platform reads.
  virtual ImageRef imageFromData(std::span<const std::uint8_t> bytes) = 0;

  // Opens the logo menu below the item with these items and the named appearance. Choosing an item
  // later reaches `AppDelegate::menuItemSelected` with its id.
  virtual void popUpMenu(const std::vector<MenuOption>& items, std::string_view appearanceName) = 0;
};

}  // namespace traybar::core
