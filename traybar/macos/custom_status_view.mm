#import "traybar/macos/custom_status_view.h"

#include "traybar/core/debug_log.h"
#include "traybar/macos/mac_platform.h"

NSString* const CustomStatusViewLogoClickedNotification = @"CustomStatusViewLogoClicked";
NSString* const CustomStatusViewOtherClickedNotification = @"CustomStatusViewOtherClicked";

namespace {

traybar::core::DebugLog debugLog() { return traybar::core::DebugLog(traybar::macos::nsLogSink()); }

NSImage* blankImage() { return [[NSImage alloc] initWithSize:NSMakeSize(1, 1)]; }

}  // namespace

@implementation CustomStatusView

- (instancetype)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (self) [self setupViews];
  return self;
}

- (void)setupViews {
  self.logoImageView = [[NSImageView alloc] initWithFrame:NSMakeRect(0, 0, 16, 16)];
  self.logoImageView.imageScaling = NSImageScaleProportionallyUpOrDown;
  self.logoImageView.imageAlignment = NSImageAlignCenter;
  self.logoImageView.translatesAutoresizingMaskIntoConstraints = NO;

  self.nameImageView = [[NSImageView alloc] initWithFrame:NSZeroRect];
  self.nameImageView.image = blankImage();

  self.textField = [NSTextField labelWithString:@""];
  self.textField.editable = NO;
  self.textField.selectable = NO;
  self.textField.bordered = NO;
  self.textField.drawsBackground = NO;
  self.textField.textColor = [NSColor whiteColor];
  self.textField.font = [NSFont systemFontOfSize:12];

  self.trailingImageView = [[NSImageView alloc] initWithFrame:NSZeroRect];
  self.trailingImageView.image = blankImage();

  self.stackView = [[NSStackView alloc] init];
  self.stackView.orientation = NSUserInterfaceLayoutOrientationHorizontal;
  self.stackView.alignment = NSLayoutAttributeCenterY;
  self.stackView.spacing = 4;
  self.stackView.translatesAutoresizingMaskIntoConstraints = NO;
  [self.stackView addArrangedSubview:self.logoImageView];
  [self.stackView addArrangedSubview:self.nameImageView];
  [self.stackView addArrangedSubview:self.textField];
  [self.stackView addArrangedSubview:self.trailingImageView];
  [self addSubview:self.stackView];

  [NSLayoutConstraint activateConstraints:@[
    [self.stackView.leadingAnchor constraintEqualToAnchor:self.leadingAnchor constant:0],
    [self.stackView.trailingAnchor constraintEqualToAnchor:self.trailingAnchor constant:0],
    [self.stackView.topAnchor constraintEqualToAnchor:self.topAnchor constant:0],
    [self.stackView.bottomAnchor constraintEqualToAnchor:self.bottomAnchor constant:0],
    [self.logoImageView.widthAnchor constraintEqualToConstant:16],
    [self.logoImageView.heightAnchor constraintEqualToConstant:16],
  ]];
  [self setFrameSize:self.stackView.fittingSize];
}

- (BOOL)acceptsFirstResponder {
  return YES;
}

- (void)setLogoImage:(NSImage*)image {
  self.logoImageView.image = image;
}

- (void)setNameImage:(NSImage*)image {
  self.nameImageView.hidden = image == nil;
  self.nameImageView.image = image;
  [self setFrameSize:self.stackView.fittingSize];
}

- (void)setAttributedTitle:(NSAttributedString*)title {
  self.textField.hidden = NO;
  self.textField.attributedStringValue = title;
  [self setFrameSize:self.stackView.fittingSize];
}

- (void)setTrailingImage:(NSImage*)image {
  self.trailingImageView.hidden = image == nil;
  self.trailingImageView.image = image;
  [self setFrameSize:self.stackView.fittingSize];
}

- (void)setSubviewsVisible:(BOOL)visible {
  debugLog()("setSubviewsVisible is {}", visible ? "YES" : "NO");
  self.nameImageView.hidden = !visible;
  self.textField.hidden = !visible;
  self.trailingImageView.hidden = !visible;
  [self.stackView setNeedsLayout:YES];
  [self.stackView layoutSubtreeIfNeeded];
}

- (void)mouseDown:(NSEvent*)event {
  [super mouseDown:event];
  const NSPoint point = [self convertPoint:event.locationInWindow fromView:nil];
  debugLog()("Mouse clicked at {}", NSStringFromPoint(point).UTF8String);
  const NSRect logoFrame = self.logoImageView ? self.logoImageView.frame : NSZeroRect;
  if (NSPointInRect(point, logoFrame)) {
    debugLog()("Logo clicked");
    [[NSNotificationCenter defaultCenter] postNotificationName:CustomStatusViewLogoClickedNotification object:nil];
  } else {
    debugLog()("Other part clicked");
    [[NSNotificationCenter defaultCenter] postNotificationName:CustomStatusViewOtherClickedNotification object:nil];
  }
}

@end
