// The core's two platform interfaces on AppKit: the host (standard streams through NSFileHandle,
// the main dispatch queue, NSScreen, the item's window, the application's appearance, NSLog) and
// the status UI (the status item, its CustomStatusView, template images and the logo menu).
#pragma once

#import <AppKit/AppKit.h>

#include <functional>

#include "traybar/core/host.h"
#include "traybar/core/status_ui.h"

@class CustomStatusView;

namespace traybar::macos {

// NSLog: standard error and the system log.
core::LogSink& nsLogSink();

// An NSImage as the core sees it.
class MacImage : public core::Image {
 public:
  explicit MacImage(NSImage* image) : image(image) {}
  core::Size size() const override { return {image.size.width, image.size.height}; }
  std::string description() const override { return image.description.UTF8String; }
  NSImage* image;
};

NSImage* nsImageOf(const core::ImageRef& image);

class MacHost : public core::Host {
 public:
  explicit MacHost(NSStatusItem* statusItem) : statusItem_(statusItem) {}
  void log(std::string_view message) override { nsLogSink().log(message); }
  bool writeStandardOutput(std::string_view bytes) override;
  void dispatchMain(std::function<void()> block) override;
  std::vector<core::Rect> screens() override;
  core::Rect mainScreen() override;
  core::Rect itemWindowFrame() override;
  std::string effectiveAppearanceName() override;

 private:
  NSStatusItem* statusItem_;
};

class MacStatusUi : public core::StatusUi {
 public:
  // `menuTarget` receives `menuItemSelected:` from every menu item.
  MacStatusUi(NSStatusItem* statusItem, id menuTarget) : statusItem_(statusItem), menuTarget_(menuTarget) {}

  // The view is always the first subview of the status item's button.
  CustomStatusView* view() const;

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

  NSImage* templateImageFromText(NSString* text, NSFont* font, NSScreen* screen);

 private:
  NSStatusItem* statusItem_;
  __weak id menuTarget_;
};

NSString* toNSString(std::string_view text);

}  // namespace traybar::macos
