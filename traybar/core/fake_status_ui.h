// Test double of the status UI: lays the item out with a `StatusViewModel`, measures every text as
// 6 points a byte by 15 points high, makes an image of any bytes starting with "IMG", and records
// the menus it was asked to open.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "traybar/core/debug_log.h"
#include "traybar/core/status_ui.h"
#include "traybar/core/status_view_model.h"

namespace traybar::core::testing {

class FakeImage : public Image {
 public:
  FakeImage(std::string label, Size size) : label(std::move(label)), points(size) {}
  Size size() const override { return points; }
  std::string description() const override { return "<FakeImage " + label + ">"; }
  std::string label;
  Size points;
};

class FakeStatusUi : public StatusUi {
 public:
  static constexpr double kPointsPerByte = 6;
  static constexpr double kTextHeight = 15;
  static constexpr double kButtonHeight = 24;

  explicit FakeStatusUi(LogSink& log)
      : view(
            [](const AttributedText& title) {
              std::size_t bytes = 0;
              for (const auto& run : title) bytes += run.text.size();
              return Size{kPointsPerByte * static_cast<double>(bytes), kTextHeight};
            },
            std::make_shared<FakeImage>("blank", Size{1, 1}), DebugLog(log)) {}

  void setLogoImage(ImageRef image) override { view.setLogoImage(std::move(image)); }
  void setNameImage(ImageRef image) override { view.setNameImage(std::move(image)); }
  void setAttributedTitle(AttributedText title) override { view.setAttributedTitle(std::move(title)); }
  void setTrailingImage(ImageRef image) override { view.setTrailingImage(std::move(image)); }
  void setSubviewsVisible(bool visible) override { view.setSubviewsVisible(visible); }
  void updateStatusItemSize() override { length = view.fit(kButtonHeight); }
  std::string logoFrameDescription() override { return describe(view.frameOf(StatusViewModel::Element::logo)); }
  ImageRef templateImageFromText(std::string_view text) override {
    return std::make_shared<FakeImage>(std::string(text), Size{kPointsPerByte * static_cast<double>(text.size()), 14});
  }
  // Bytes "IMG" followed by anything are an image; nothing else is.
  ImageRef imageFromData(std::span<const std::uint8_t> bytes) override {
    const std::string text(bytes.begin(), bytes.end());
    if (!text.starts_with("IMG")) return nullptr;
    return std::make_shared<FakeImage>(text, Size{32, 32});
  }
  void popUpMenu(const std::vector<MenuOption>& items, std::string_view appearanceName) override {
    menus.push_back({items, std::string(appearanceName)});
  }

  // The label of the image in a slot, "" when there is none.
  static std::string labelOf(const ImageRef& image) {
    const auto* fake = dynamic_cast<const FakeImage*>(image.get());
    return fake != nullptr ? fake->label : "";
  }

  struct Menu {
    std::vector<MenuOption> items;
    std::string appearance;
  };
  StatusViewModel view;
  double length = 0;
  std::vector<Menu> menus;
};

}  // namespace traybar::core::testing
