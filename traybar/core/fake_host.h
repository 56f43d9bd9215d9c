// Test doubles of the host and the status UI: the host records what reaches the standard streams
// and holds the main queue until the test runs it; the UI lays the item out with a
// `StatusViewModel` and measures every text as 6 points a byte by 15 points high.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "traybar/core/host.h"
#include "traybar/core/status_ui.h"
#include "traybar/core/status_view_model.h"

namespace traybar::core::testing {

class FakeHost : public Host {
 public:
  void log(std::string_view message) override {
    std::lock_guard lock(mutex_);
    logs.emplace_back(message);
  }
  bool writeStandardOutput(std::string_view bytes) override {
    if (!stdoutOpen) return false;
    out += bytes;
    return true;
  }
  void dispatchMain(std::function<void()> block) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
  }
  std::vector<Rect> screens() override { return screenList; }
  Rect mainScreen() override { return main; }
  Rect itemWindowFrame() override { return window; }
  std::string effectiveAppearanceName() override { return appearance; }

  // Runs queued blocks, also those they queue, until none is left.
  void runMain() {
    for (;;) {
      std::function<void()> block;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      block();
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(mutex_);
    return std::exchange(logs, {});
  }

  std::vector<std::string> logs;
  std::string out;
  bool stdoutOpen = true;
  std::vector<Rect> screenList{{0, 0, 1440, 900}};
  Rect main{0, 0, 1440, 900};
  Rect window{1200, 876, 16, 24};
  std::string appearance = "NSAppearanceNameAqua";

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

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
