// The `traybar` program on macOS.
#import <AppKit/AppKit.h>

#include <signal.h>

#import "traybar/macos/app_delegate.h"

int main(int argc, const char* argv[]) {
  (void)argc;
  (void)argv;
  // A closed standard output must not end the program: failed writes are reported instead.
  signal(SIGPIPE, SIG_IGN);
  @autoreleasepool {
    NSApplication* application = [NSApplication sharedApplication];
    AppDelegate* delegate = [[AppDelegate alloc] init];
    application.delegate = delegate;
    [application run];
  }
  return 0;
}
