/*
 * Lays out the status item's elements in a row from left to right and tells clicks on the logo
 * from clicks elsewhere. The setters change an element and its hidden flag, then resize the frame
 * through fittingSize. frameOf walks the same order with the same spacing, so positions and total
 * width agree; both work from the flags and sizes held at the time of the call.
 */
#include "traybar/core/status_view_model.h"

#include <algorithm>
#include <utility>

namespace traybar::core {

// Members are initialised in the order they are declared, so name_ must come before trailing_,
// which moves the shared blank image away.
StatusViewModel::StatusViewModel(MeasureText measure, ImageRef blankImage, DebugLog debug)
    : measure_(std::move(measure)), debug_(debug), name_(blankImage), trailing_(std::move(blankImage)) {
  // The title's size is cached, so it has to be measured before every resize that follows a new
  // title.
  titleSize_ = measure_(title_);
  resizeToFit();
}

void StatusViewModel::setLogoImage(ImageRef image) { logo_ = std::move(image); }

void StatusViewModel::setNameImage(ImageRef image) {
  hidden_[index(Element::name)] = image == nullptr;
  name_ = std::move(image);
  resizeToFit();
}

void StatusViewModel::setAttributedTitle(AttributedText title) {
  hidden_[index(Element::text)] = false;
  title_ = std::move(title);
  titleSize_ = measure_(title_);
  resizeToFit();
}

void StatusViewModel::setTrailingImage(ImageRef image) {
  hidden_[index(Element::trailing)] = image == nullptr;
  trailing_ = std::move(image);
  resizeToFit();
}

void StatusViewModel::setSubviewsVisible(bool visible) {
  debug_("setSubviewsVisible is {}", visible ? "YES" : "NO");
  // frame_ keeps its old size here until the next setter or fit call.
  for (auto e : {Element::name, Element::text, Element::trailing}) hidden_[index(e)] = !visible;
}

Size StatusViewModel::sizeOf(Element element) const {
  switch (element) {
    case Element::logo:
      return {kLogoSide, kLogoSide};
    case Element::name:
      return name_ ? name_->size() : Size{};
    case Element::text:
      return titleSize_;
    case Element::trailing:
      return trailing_ ? trailing_->size() : Size{};
  }
  return {};
}

Size StatusViewModel::fittingSize() const {
  Size size;
  std::size_t shown = 0;
  for (auto e : {Element::logo, Element::name, Element::text, Element::trailing}) {
    if (hidden_[index(e)]) continue;
    const Size s = sizeOf(e);
    // Spacing goes only between visible elements: three of them add it twice.
    size.width += s.width + (shown++ == 0 ? 0 : kSpacing);
    size.height = std::max(size.height, s.height);
  }
  return size;
}

void StatusViewModel::resizeToFit() {
  const Size s = fittingSize();
  frame_.width = s.width;
  frame_.height = s.height;
}

// The button's height replaces the fitted one, so it must be set after resizeToFit. A later setter
// brings back the height of the tallest visible element until fit runs again.
double StatusViewModel::fit(double buttonHeight) {
  resizeToFit();
  frame_.height = buttonHeight;
  return frame_.width;
}

Rect StatusViewModel::frameOf(Element element) const {
  if (hidden_[index(element)]) return {};
  double x = 0;
  for (auto e : {Element::logo, Element::name, Element::text, Element::trailing}) {
    if (hidden_[index(e)]) continue;
    const Size s = sizeOf(e);
    // Centred vertically: a text 15 high in a frame 24 high gets y = 4.5.
    if (e == element) return Rect{x, (frame_.height - s.height) / 2, s.width, s.height};
    x += s.width + kSpacing;
  }
  return {};
}

StatusViewModel::ClickTarget StatusViewModel::mouseDown(Point point) {
  debug_("Mouse clicked at {}", describe(point));
  // Only the logo's own square counts, so a click above or below it is reported as other.
  if (frameOf(Element::logo).contains(point)) {
    debug_("Logo clicked");
    return ClickTarget::logo;
  }
  debug_("Other part clicked");
  return ClickTarget::other;
}

}  // namespace traybar::core
