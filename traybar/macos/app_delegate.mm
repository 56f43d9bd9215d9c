#import "traybar/macos/app_delegate.h"

#include <memory>
#include <optional>
#include <string>

#import "traybar/macos/custom_status_view.h"
#include "traybar/core/app_delegate.h"
#include "traybar/macos/mac_platform.h"

using namespace traybar;

@implementation AppDelegate {
  std::unique_ptr<macos::MacHost> _host;
  std::unique_ptr<macos::MacStatusUi> _ui;
  std::unique_ptr<core::AppDelegate> _core;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  self.statusItem = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  CustomStatusView* view = [[CustomStatusView alloc] initWithFrame:NSZeroRect];
  self.statusItem.button.image = nil;
  self.statusItem.button.title = @"";
  self.statusItem.button.appearance = nil;
  [self.statusItem.button addSubview:view];

  _host = std::make_unique<macos::MacHost>(self.statusItem);
  _ui = std::make_unique<macos::MacStatusUi>(self.statusItem, self);
  _core = std::make_unique<core::AppDelegate>(*_host, *_ui);

  // Fits the empty item, then hides the detail (queued), so at first only the logo slot shows.
  _ui->updateStatusItemSize();
  [view setFrameOrigin:NSMakePoint(0, 0)];
  _core->updateDetailVisibleStatus("hidden");

  NSNotificationCenter* center = [NSNotificationCenter defaultCenter];
  [center addObserver:self selector:@selector(handleLogoClick) name:CustomStatusViewLogoClickedNotification object:nil];
  [center addObserver:self selector:@selector(handleOtherClick) name:CustomStatusViewOtherClickedNotification object:nil];
  [NSThread detachNewThreadSelector:@selector(readFromStdin) toTarget:self withObject:nil];
}

// The reader thread: what standard input holds, whenever it holds something, until its end. The
// core carries an unfinished line over to the next read.
- (void)readFromStdin {
  NSFileHandle* input = [NSFileHandle fileHandleWithStandardInput];
  for (;;) {
    @autoreleasepool {
      NSData* data = nil;
      @try {
        data = input.availableData;
      } @catch (NSException* error) {
        NSLog(@"Error: Failed to read standard input: %@", error.reason);  // ends the reader like the end of input
      }
      if (data == nil || data.length == 0) break;
      _core->readChunk(std::string_view(static_cast<const char*>(data.bytes), data.length));
    }
  }
  _core->endOfInput();
}

- (void)handleLogoClick {
  _core->handleLogoClick();
}

- (void)handleOtherClick {
  _core->handleOtherClick();
}

- (void)menuItemSelected:(NSMenuItem*)sender {
  NSString* identifier = sender.identifier;
  _core->menuItemSelected(identifier ? std::optional<std::string>(identifier.UTF8String) : std::nullopt);
}

@end
