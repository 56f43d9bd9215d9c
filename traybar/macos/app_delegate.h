// The application delegate on AppKit: creates the status item and its view at launch, starts the
// reader thread and forwards the view's click notifications and the menu's action to the core.
#import <AppKit/AppKit.h>

@interface AppDelegate : NSObject <NSApplicationDelegate>

@property(strong, nonatomic) NSStatusItem* statusItem;

- (void)readFromStdin;
- (void)handleLogoClick;
- (void)handleOtherClick;
- (void)menuItemSelected:(NSMenuItem*)sender;

@end
