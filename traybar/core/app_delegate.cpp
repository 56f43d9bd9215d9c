/*
 * Drives a status item from text commands on standard input and reports clicks as event lines on
 * standard output. Input chunks go through a line reader that calls back into this class; each
 * line is split, matched against a command table and turned into a UI change. Those changes are
 * queued with dispatchMain, so they take effect later than the call that asked for them, and the
 * queued closures hold a plain pointer to the delegate, which must outlive them. The menu options
 * stored by one command are used when the logo is clicked.
 */
#include "traybar/core/app_delegate.h"

#include <utility>

#include "engine/util/base64.h"
#include "traybar/core/color.h"
#include "traybar/core/command_line.h"
#include "traybar/core/events.h"
#include "traybar/core/menu_options.h"

namespace traybar::core {

namespace {

enum class Command {
  updateQuoteText,
  cleanQuoteText,
  updateTrailingImage,
  updateNameImage,
  updateLogoImage,
  updateMenuOptions,
  updateDetailVisibleStatus,
};

struct CommandEntry {
  std::string_view name;
  std::size_t required;  // parameters that must be present
  Command command;
};

// In the order the names are compared.
constexpr CommandEntry kCommands[] = {
    {"updateQuoteText", 4, Command::updateQuoteText},
    {"cleanQuoteText", 0, Command::cleanQuoteText},
    {"updateTrailingImage", 1, Command::updateTrailingImage},
    {"updateNameImage", 1, Command::updateNameImage},
    {"updateLogoImage", 1, Command::updateLogoImage},
    {"updateMenuOptions", 1, Command::updateMenuOptions},
    {"updateDetailVisibleStatus", 1, Command::updateDetailVisibleStatus},
};

}  // namespace

AppDelegate::AppDelegate(Host& host, StatusUi& ui) : host_(host), ui_(ui), debug_(host) {}

// The detail starts hidden. Hiding goes through the same queue as a command from input, so it
// takes effect before any command queued later.
void AppDelegate::applicationDidFinishLaunching() {
  ui_.updateStatusItemSize();
  updateDetailVisibleStatus("hidden");
}

void AppDelegate::readChunk(std::string_view bytes) {
  debug_("readFromStdin {}\nend", bytes);
  reader_.feed(bytes, *this);
}

void AppDelegate::endOfInput() { reader_.finish(*this); }

void AppDelegate::onLine(std::string_view line) {
  dispatchLine(line);
  lineDone();
}

// A rejected line is logged and still counted, as are empty and unknown commands, so the count
// follows lines, not successful updates.
void AppDelegate::onBadLine(std::string_view message) {
  host_.log(message);
  lineDone();
}

void AppDelegate::lineDone() {
  // Queued behind the line's own work, so the count never runs ahead of what the item shows.
  host_.dispatchMain([this] { ++linesDispatched_; });
}

void AppDelegate::dispatchLine(std::string_view line) {
  const CommandLine cmd = splitCommandLine(line);
  if (cmd.command.empty()) return;
  for (const auto& entry : kCommands) {
    if (cmd.command != entry.name) continue;
    // Only too few parameters are an error; extra ones are ignored.
    if (cmd.count < entry.required) {
      host_.log("Error: Missing parameters for " + std::string(entry.name));
      return;
    }
    // Dereferencing relies on the count check above, so a case may ask only for parameters up to
    // the entry's required number. The copy is needed because the queued work runs after the
    // line's own storage may be gone.
    const auto p = [&](std::size_t n) { return std::string(*cmd.parameter(n)); };
    switch (entry.command) {
      case Command::updateQuoteText:
        updateQuoteText(p(1), p(2), p(3), p(4));
        break;
      case Command::cleanQuoteText:
        cleanQuoteText();
        break;
      case Command::updateTrailingImage:
        updateTrailingImageText(p(1));
        break;
      case Command::updateNameImage:
        updateNameImageText(p(1));
        break;
      case Command::updateLogoImage:
        updateLogoImage(p(1));
        break;
      case Command::updateMenuOptions:
        debug_("updateMenuOptions {}\n", *cmd.parameter(1));
        updateMenuOptionsWithJSONString(*cmd.parameter(1));
        break;
      case Command::updateDetailVisibleStatus:
        updateDetailVisibleStatus(p(1));
        break;
    }
    return;
  }
  host_.log("Error: Unknown command '" + std::string(cmd.command) + "'");
}

void AppDelegate::updateQuoteText(std::string lastDone, std::string lastDoneColor, std::string increasePercent,
                                  std::string increasePercentColor) {
  // The space belongs to the second run and takes its colour: "12.5" and "+1%" show as "12.5 +1%".
  AttributedText title{
      TextRun{std::move(lastDone), colorFromRGBAString(lastDoneColor)},
      TextRun{" " + increasePercent, colorFromRGBAString(increasePercentColor)},
  };
  // The lambda is mutable so that the captured title can be moved out; in a const one the move
  // would silently become a copy.
  host_.dispatchMain([this, title = std::move(title)]() mutable {
    ui_.setAttributedTitle(std::move(title));
    ui_.updateStatusItemSize();
  });
}

void AppDelegate::cleanQuoteText() {
  host_.dispatchMain([this] {
    ui_.setAttributedTitle({});
    ui_.updateStatusItemSize();
  });
}

void AppDelegate::updateTrailingImageText(std::string text) {
  host_.dispatchMain([this, text = std::move(text)] {
    debug_("trailingImageText: {}", text);
    // An empty text removes the image instead of drawing an empty one.
    ui_.setTrailingImage(text.empty() ? nullptr : ui_.templateImageFromText(text));
    ui_.updateStatusItemSize();
  });
}

void AppDelegate::updateNameImageText(std::string text) {
  host_.dispatchMain([this, text = std::move(text)] {
    debug_("nameImageText: {}", text);
    ui_.setNameImage(text.empty() ? nullptr : ui_.templateImageFromText(text));
    ui_.updateStatusItemSize();
  });
}

void AppDelegate::updateLogoImage(std::string base64) {
  host_.dispatchMain([this, base64 = std::move(base64)] {
    debug_("base64String: {}", base64);
    ImageRef image;
    if (auto bytes = engine::util::base64_decode_lenient(base64)) image = ui_.imageFromData(*bytes);
    // Covers both bad Base64 and bytes that are not an image. The early return leaves the previous
    // logo and size in place.
    if (!image) {
      host_.log("Failed to create image from Base64 string");
      return;
    }
    debug_("Logo Image: {}", image->description());
    debug_("logoImageView frame: {}", ui_.logoFrameDescription());
    ui_.setLogoImage(std::move(image));
    ui_.updateStatusItemSize();
    debug_("Logo image set successfully on statusView");
  });
}

// Parsing happens at once, while the view is still valid, and only the parsed result is queued. If
// it fails, the earlier menu stays in use.
void AppDelegate::updateMenuOptionsWithJSONString(std::string_view json) {
  auto options = parseMenuOptions(json);
  if (!options) {
    host_.log("Error parsing JSON: " + options.error());
    return;
  }
  host_.dispatchMain([this, options = std::move(*options)]() mutable { menuOptions_ = std::move(options); });
}

void AppDelegate::updateDetailVisibleStatus(std::string status) {
  host_.dispatchMain([this, status = std::move(status)] {
    if (status == "visible") {
      ui_.setSubviewsVisible(true);
    } else if (status == "hidden") {
      ui_.setSubviewsVisible(false);
    } else {
      // An unknown status leaves the visibility as it was, though the size is still refreshed
      // below.
      host_.log("Invalid visible status: " + status);
    }
    ui_.updateStatusItemSize();
  });
}

void AppDelegate::handleLogoClick() {
  debug_("Logo clicked");
  showMenuForLogo();
}

void AppDelegate::showMenuForLogo() {
  debug_("showMenuForLogo");
  if (!menuOptions_) {
    host_.log("No menu options available");
    return;
  }
  // The appearance is looked up at each click, so the menu follows a theme change made since the
  // last one.
  const MenuAppearance appearance = menuAppearanceFor(host_.effectiveAppearanceName());
  debug_(appearance.debugLine);
  ui_.popUpMenu(*menuOptions_, appearance.name);
}

// Every selection is reported to the other process, including the two that are also handled here.
// An item without an identifier matches neither comparison and is sent as "(null)".
void AppDelegate::menuItemSelected(const std::optional<std::string>& identifier) {
  if (identifier == "cmd:close-detail") {
    debug_("cmd:close-detail is Selected");
    updateDetailVisibleStatus("hidden");
  } else if (identifier == "cmd:open-detail") {
    updateDetailVisibleStatus("visible");
  }
  const std::string_view id = identifier ? std::string_view(*identifier) : std::string_view("(null)");
  sendEventToNode(menuItemClickLine(id));
  debug_("Menu item clicked with id: {}", id);
}

void AppDelegate::handleOtherClick() {
  debug_("Other part clicked");
  const Rect window = host_.itemWindowFrame();
  const std::vector<Rect> screens = host_.screens();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    debug_("screen {} frame {}, origin y: {:f}", i, describe(screens[i]), screens[i].y);
  }
  // The item's window frame is converted relative to a reference screen chosen from the current
  // list, so the position is worked out afresh for each click.
  const Point p = itemPosition(window, referenceScreen(screens, host_.mainScreen()));
  debug_("Chromium coordinates: ({:f}, {:f})", p.x, p.y);
  sendEventToNode(otherClickedLine(p.x, p.y));
}

void AppDelegate::sendEventToNode(std::string_view line) {
  // The write comes first in the condition, so it is attempted for every event even after a
  // failure; the flag only silences repeated log lines.
  if (host_.writeStandardOutput(line) || writeFailed_) return;
  // The application may have closed its end; the item keeps working, and one line says so.
  writeFailed_ = true;
  host_.log("Error: Failed to write an event to standard output");
}

}  // namespace traybar::core
