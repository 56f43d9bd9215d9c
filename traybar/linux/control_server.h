// The test control socket of the Linux program: a Unix stream socket (mode 0600) that takes one
// command a line and answers each with one line. Kept apart from standard input so the protocol
// there stays exactly the application's.
//
//   click X Y     a click at (X, Y) in the item's view (points, origin bottom-left, y up); an
//                 open menu is closed first. Answers "ok logo" or "ok other".
//   choose N      chooses item N (from 0) of the open menu. Answers "ok".
//   state         the view model, the menu and the count of input lines taken in, as one JSON line.
//   render PATH   draws the strip into a PNG at PATH. Answers "ok".
// A command that cannot be carried out answers "error: " and the reason.
//
// Every command runs as a block of the main queue, so it sees the effects of every block queued
// before it (an input line's changes, a menu choice's visibility change).
#pragma once

#include <map>
#include <string>

#include "traybar/core/app_delegate.h"
#include "traybar/linux/cairo_status_ui.h"
#include "traybar/linux/main_loop.h"

namespace traybar::stand_in {

class ControlServer {
 public:
  // `stopFd`: as for `LinuxHost`, so an answer to a client that reads nothing cannot hold the
  // program when it is asked to end.
  ControlServer(MainLoop& loop, core::AppDelegate& app, CairoStatusUi& ui, int stopFd);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and listens at `path`; the error is a one-line description. A stale socket left at the
  // path is replaced; any other file there is an error.
  std::optional<std::string> listen(const std::string& path);

  // The answer to one command line (main thread); exposed for the state report's tests.
  std::string execute(std::string_view line);

 private:
  void accept();
  void readFrom(int fd);
  void close(int fd);
  std::string state();

  MainLoop& loop_;
  core::AppDelegate& app_;
  CairoStatusUi& ui_;
  int stopFd_;
  int listener_ = -1;
  std::string path_;
  std::map<int, std::string> pending_;  // per connection: bytes of an unfinished command line
};

}  // namespace traybar::stand_in
