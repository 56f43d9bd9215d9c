#import "traybar/macos/mac_platform.h"

#import "traybar/macos/custom_status_view.h"

namespace traybar::macos {

namespace {

class NSLogSink : public core::LogSink {
 public:
  void log(std::string_view message) override { NSLog(@"%@", toNSString(message)); }
};

core::Rect rectOf(NSRect r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }

NSColor* colorOf(const core::Color& c) { return [NSColor colorWithRed:c.red green:c.green blue:c.blue alpha:c.alpha]; }

}  // namespace

core::LogSink& nsLogSink() {
  static NSLogSink sink;
  return sink;
}

NSString* toNSString(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding] ?: @"";
}

NSImage* nsImageOf(const core::ImageRef& image) {
  const auto* mac = dynamic_cast<const MacImage*>(image.get());
  return mac != nullptr ? mac->image : nil;
}

bool MacHost::writeStandardOutput(std::string_view bytes) {
  NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
  @try {
    [[NSFileHandle fileHandleWithStandardOutput] writeData:data];
    return true;
  } @catch (NSException*) {
    return false;  // the reading end is gone (SIGPIPE is ignored, so the write raises instead)
  }
}

void MacHost::dispatchMain(std::function<void()> block) {
  dispatch_async(dispatch_get_main_queue(), ^{
    block();
  });
}

std::vector<core::Rect> MacHost::screens() {
  std::vector<core::Rect> out;
  for (NSScreen* screen in [NSScreen screens]) out.push_back(rectOf(screen.frame));
  return out;
}

core::Rect MacHost::mainScreen() { return rectOf([NSScreen mainScreen].frame); }

core::Rect MacHost::itemWindowFrame() {
  NSWindow* window = statusItem_.button.window;
  return window ? rectOf(window.frame) : core::Rect{};
}

std::string MacHost::effectiveAppearanceName() { return NSApp.effectiveAppearance.name.UTF8String; }

CustomStatusView* MacStatusUi::view() const { return (CustomStatusView*)statusItem_.button.subviews.firstObject; }

void MacStatusUi::setLogoImage(core::ImageRef image) {
  NSImage* logo = nsImageOf(image);
  [view() setLogoImage:logo];
  logo.template = YES;  // tinted by the system to match the menu bar
}

void MacStatusUi::setNameImage(core::ImageRef image) { [view() setNameImage:nsImageOf(image)]; }

void MacStatusUi::setAttributedTitle(core::AttributedText title) {
  NSMutableAttributedString* text = [[NSMutableAttributedString alloc] init];
  for (const auto& run : title) {
    [text appendAttributedString:[[NSAttributedString alloc] initWithString:toNSString(run.text)
                                                                 attributes:@{NSForegroundColorAttributeName : colorOf(run.color)}]];
  }
  [view() setAttributedTitle:text];
}

void MacStatusUi::setTrailingImage(core::ImageRef image) { [view() setTrailingImage:nsImageOf(image)]; }

void MacStatusUi::setSubviewsVisible(bool visible) { [view() setSubviewsVisible:visible]; }

void MacStatusUi::updateStatusItemSize() {
  CustomStatusView* statusView = view();
  [statusView setFrameSize:statusView.stackView.fittingSize];
  NSRect frame = statusView.frame;
  frame.size.height = statusItem_.button.frame.size.height;
  statusView.frame = frame;
  statusItem_.button.frame = statusView.frame;
  statusItem_.length = statusView.frame.size.width;
}

std::string MacStatusUi::logoFrameDescription() { return NSStringFromRect(view().logoImageView.frame).UTF8String; }

core::ImageRef MacStatusUi::templateImageFromText(std::string_view text) {
  NSScreen* screen = statusItem_.button.window.screen ?: [NSScreen mainScreen];
  NSImage* image = templateImageFromText(toNSString(text), [NSFont systemFontOfSize:12], screen);
  image.template = YES;
  return std::make_shared<MacImage>(image);
}

NSImage* MacStatusUi::templateImageFromText(NSString* text, NSFont* font, NSScreen* screen) {
  const CGFloat scale = screen.backingScaleFactor;
  NSDictionary* attributes = @{NSFontAttributeName : font, NSForegroundColorAttributeName : [NSColor blackColor]};
  const NSSize size = [text sizeWithAttributes:attributes];
  NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(size.width * scale, size.height * scale)];
  image.size = size;
  [image lockFocus];
  [[NSColor clearColor] set];
  NSRectFillUsingOperation(NSMakeRect(0, 0, size.width, size.height), NSCompositingOperationCopy);
  [text drawAtPoint:NSMakePoint(0, 0) withAttributes:attributes];
  [image unlockFocus];
  image.template = YES;
  return image;
}

core::ImageRef MacStatusUi::imageFromData(std::span<const std::uint8_t> bytes) {
  NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
  NSImage* image = [[NSImage alloc] initWithData:data];
  if (image == nil) return nullptr;
  return std::make_shared<MacImage>(image);
}

void MacStatusUi::popUpMenu(const std::vector<core::MenuOption>& items, std::string_view appearanceName) {
  NSMenu* menu = [[NSMenu alloc] init];
  menu.appearance = [NSAppearance appearanceNamed:toNSString(appearanceName)];
  for (const auto& option : items) {
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:toNSString(option.label)
                                                  action:@selector(menuItemSelected:)
                                           keyEquivalent:@""];
    if (option.id) item.identifier = toNSString(*option.id);
    item.target = menuTarget_;
    [menu addItem:item];
  }
  NSStatusBarButton* button = statusItem_.button;
  NSEvent* event = [NSEvent mouseEventWithType:NSEventTypeLeftMouseDown
                                      location:NSMakePoint(0, -5)
                                 modifierFlags:0
                                     timestamp:0
                                  windowNumber:button.window.windowNumber
                                       context:nil
                                   eventNumber:0
                                    clickCount:1
                                      pressure:1.0];
  [NSMenu popUpContextMenu:menu withEvent:event forView:button];
}

}  // namespace traybar::macos
