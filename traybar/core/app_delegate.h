// The ticker's application delegate: reads the command protocol from standard input, drives the
// status item and writes the click events to standard output.
//
// Threads. The reader thread calls `readChunk` and `endOfInput`; it splits lines, checks the
// parameters and logs protocol errors there, and hands every change of the item to the main
// thread through `Host::dispatchMain`, in the order the lines were read. That includes the parsed
// menu options, so the menu is only ever touched on the main thread. Everything else
// (`applicationDidFinishLaunching`, the click handlers, the accessors) runs on the main thread.
//
// Standard output carries event lines only; errors and debug lines go to the host's log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "traybar/core/debug_log.h"
#include "traybar/core/host.h"
#include "traybar/core/line_reader.h"
#include "traybar/core/status_ui.h"

namespace traybar::core {

class AppDelegate : private LineSink {
 public:
  AppDelegate(Host& host, StatusUi& ui);

  // Main thread, once: fits the empty item and hides the detail (queued), so at first only the
  // logo slot shows.
  void applicationDidFinishLaunching();

  // Reader thread: the bytes of one read of standard input, and the end of input.
  void readChunk(std::string_view bytes);
  void endOfInput();

  // Main thread: the view's click notifications and the menu's action.
  void handleLogoClick();
  void handleOtherClick();
  void menuItemSelected(const std::optional<std::string>& identifier);

  // Main thread: input lines taken in so far (run, ignored or rejected alike), counted once
  // every change that a line queued has been made.
  std::uint64_t linesDispatched() const { return linesDispatched_; }
  // Main thread: the options of the next logo menu; nullopt until a valid "updateMenuOptions".
  const std::optional<std::vector<MenuOption>>& menuOptions() const { return menuOptions_; }

  // The commands (reader thread; the work itself is queued to the main thread).
  void updateQuoteText(std::string lastDone, std::string lastDoneColor, std::string increasePercent,
                       std::string increasePercentColor);
  void cleanQuoteText();
  void updateTrailingImageText(std::string text);
  void updateNameImageText(std::string text);
  void updateLogoImage(std::string base64);
  void updateMenuOptionsWithJSONString(std::string_view json);
  // Queued also when called on the main thread.
  void updateDetailVisibleStatus(std::string status);

 private:
  void onLine(std::string_view line) override;
  void onBadLine(std::string_view message) override;
  void lineDone();
  void dispatchLine(std::string_view line);
  void sendEventToNode(std::string_view line);
  void showMenuForLogo();

  Host& host_;
  StatusUi& ui_;
  DebugLog debug_;
  LineReader reader_;  // reader thread only
  // Main thread only.
  std::optional<std::vector<MenuOption>> menuOptions_;
  std::uint64_t linesDispatched_ = 0;
  bool writeFailed_ = false;
};

}  // namespace traybar::core
