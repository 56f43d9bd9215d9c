// The status item of the Linux program: the portable view model for layout and clicks, cairo for
// text measuring, text images and drawing. The item is drawn as a menu-bar strip (and the open
// logo menu below it) into a PNG file, so a person can look at what the application would show.
//
// Text images are drawn in a sans-serif face of 12 points at the `--scale` pixel density, black on
// transparent; like every template image they are tinted for the appearance only when drawn.
// Logo images must be PNG (anything else takes the failure path), and their dimensions are read
// and capped before anything is decoded. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "traybar/core/debug_log.h"
#include "traybar/core/status_ui.h"
#include "traybar/core/status_view_model.h"

namespace traybar::stand_in {

class CairoStatusUi : public core::StatusUi {
 public:
  // The largest logo side read, in pixels.
  static constexpr int kMaxLogoPixels = 2048;
  // Space drawn on either side of the item in the strip, in points.
  static constexpr double kStripMargin = 8;

  CairoStatusUi(double scale, std::string appearance, double barHeight, core::LogSink& log);
  ~CairoStatusUi() override;

  void setLogoImage(core::ImageRef image) override;
  void setNameImage(core::ImageRef image) override;
  void setAttributedTitle(core::AttributedText title) override;
  void setTrailingImage(core::ImageRef image) override;
  void setSubviewsVisible(bool visible) override;
  void updateStatusItemSize() override;
  std::string logoFrameDescription() override;
  core::ImageRef templateImageFromText(std::string_view text) override;
  core::ImageRef imageFromData(std::span<const std::uint8_t> bytes) override;
  void popUpMenu(const std::vector<core::MenuOption>& items, std::string_view appearanceName) override;

  core::StatusViewModel& view() { return view_; }
  double length() const { return length_; }
  double barHeight() const { return barHeight_; }

  struct OpenMenu {
    std::vector<core::MenuOption> items;
    std::string appearance;
  };
  const std::optional<OpenMenu>& menu() const { return menu_; }
  // Closes the open menu; returns the item at `index` if there is one.
  std::optional<core::MenuOption> closeMenu(std::optional<std::size_t> index);

  // Whether anything changed since the last `clearChanged`.
  bool changed() const { return changed_; }
  void clearChanged() { changed_ = false; }

  // Draws the strip into a PNG at `path` (written beside it and renamed, so a reader never sees a
  // half-written file). The error is a one-line description.
  std::optional<std::string> render(const std::string& path) const;

  // The text an image was made from, for the state report (empty for other images).
  static std::string textOf(const core::ImageRef& image);
  // An image's size in pixels.
  static core::Size pixelsOf(const core::ImageRef& image);

 private:
  core::Size measure(const core::AttributedText& title) const;

  double scale_;
  std::string appearance_;
  double barHeight_;
  struct Fonts;
  std::unique_ptr<Fonts> fonts_;
  core::StatusViewModel view_;
  double length_ = 0;
  std::optional<OpenMenu> menu_;
  bool changed_ = true;
};

// Lets go of cairo's and fontconfig's process-wide caches, once no surface is left, so a leak
// check at exit sees only real leaks.
void releaseDrawingCaches();

}  // namespace traybar::stand_in
