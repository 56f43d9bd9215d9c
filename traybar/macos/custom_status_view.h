// The content of the ticker's status item: the logo, the name image, the quote text and the
// trailing image in one horizontal stack, sized to what it shows. A click is classified as on the
// logo or elsewhere and announced by notification.
#import <AppKit/AppKit.h>

extern NSString* const CustomStatusViewLogoClickedNotification;   // "CustomStatusViewLogoClicked"
extern NSString* const CustomStatusViewOtherClickedNotification;  // "CustomStatusViewOtherClicked"

@interface CustomStatusView : NSView

@property(strong, atomic) NSImageView* logoImageView;
@property(strong, atomic) NSImageView* nameImageView;
@property(strong, atomic) NSTextField* textField;
@property(strong, atomic) NSImageView* trailingImageView;
@property(strong, atomic) NSStackView* stackView;

- (void)setupViews;
- (void)setLogoImage:(NSImage*)image;
- (void)setNameImage:(NSImage*)image;
- (void)setAttributedTitle:(NSAttributedString*)title;
- (void)setTrailingImage:(NSImage*)image;
- (void)setSubviewsVisible:(BOOL)visible;

@end
