// The status item's view for platforms that lay it out themselves: a row of the logo, the name
// image, the quote text and the trailing image, sized to what it shows.
//
// Layout rules (those of a horizontal stack centred vertically):
// - the logo is always shown and always 16 × 16 points, whatever image it holds;
// - the name and trailing images take their image's size, the text the size its measurer gives;
// - 4 points separate neighbouring shown elements; a hidden element takes no room and no spacing;
// - the fitting size is the sum of the shown widths and their spacing by the tallest element;
// - `fit` makes the view that wide and as high as the status bar button, every element centred
//   vertically in it; the item's length is the view's width.
// Coordinates are the view's own, origin at its bottom-left corner, y up.
//
// Fresh, all four elements are shown: an empty logo, 1 × 1 blank name and trailing images and an
// empty text. Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "traybar/core/debug_log.h"
#include "traybar/core/geometry.h"
#include "traybar/core/status_ui.h"

namespace traybar::core {

class StatusViewModel {
 public:
  static constexpr double kLogoSide = 16;
  static constexpr double kSpacing = 4;

  enum class Element : std::size_t { logo, name, text, trailing };
  enum class ClickTarget { logo, other };

  // The size the text field needs for a title (the platform's measuring).
  using MeasureText = std::function<Size(const AttributedText&)>;

  StatusViewModel(MeasureText measure, ImageRef blankImage, DebugLog debug);

  void setLogoImage(ImageRef image);
  void setNameImage(ImageRef image);
  void setAttributedTitle(AttributedText title);
  void setTrailingImage(ImageRef image);
  void setSubviewsVisible(bool visible);

  Size fittingSize() const;
  // Fits the view to its elements at the button's height; returns the item's length.
  double fit(double buttonHeight);

  // Classifies a click at `point` (view coordinates) and writes its debug lines.
  ClickTarget mouseDown(Point point);

  Rect frame() const { return frame_; }
  // An element's frame in the view (zero size when hidden).
  Rect frameOf(Element element) const;
  bool isHidden(Element element) const { return hidden_[index(element)]; }
  const ImageRef& logoImage() const { return logo_; }
  const ImageRef& nameImage() const { return name_; }
  const ImageRef& trailingImage() const { return trailing_; }
  const AttributedText& title() const { return title_; }

 private:
  static std::size_t index(Element e) { return static_cast<std::size_t>(e); }
  Size sizeOf(Element element) const;
  void resizeToFit();

  MeasureText measure_;
  DebugLog debug_;
  ImageRef logo_;
  ImageRef name_;
  ImageRef trailing_;
  AttributedText title_;
  Size titleSize_;
  std::array<bool, 4> hidden_{};
  Rect frame_;
};

}  // namespace traybar::core
