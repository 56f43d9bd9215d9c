// The host of the Linux program: the standard streams, the main loop as the main queue, and the
// screens, item window and appearance given on the command line.
#pragma once

#include <functional>
#include <mutex>

#include "traybar/core/host.h"
#include "traybar/linux/main_loop.h"
#include "traybar/linux/options.h"

namespace traybar::stand_in {

class LinuxHost : public core::Host {
 public:
  // `itemLength` answers the item's current length (main thread), which is its window's width.
  // `stopFd` becomes readable when the program is asked to end: a write waiting on a stream that
  // nobody reads gives up then, so the program still ends.
  LinuxHost(const Options& options, MainLoop& loop, std::function<double()> itemLength, int stopFd);

  void log(std::string_view message) override;
  bool writeStandardOutput(std::string_view bytes) override;
  void dispatchMain(std::function<void()> block) override;
  std::vector<core::Rect> screens() override;
  core::Rect mainScreen() override;
  core::Rect itemWindowFrame() override;
  std::string effectiveAppearanceName() override;

 private:
  const Options& options_;
  MainLoop& loop_;
  std::function<double()> itemLength_;
  int stopFd_;
  std::mutex logMutex_;
};

// Writes all of `bytes` to `fd`, waiting while it is full; false when a write fails or `stopFd`
// (if not -1) becomes readable first. Each write is at most PIPE_BUF bytes and made only once the
// descriptor is writable, so on a pipe it never blocks and the wait always sees `stopFd`.
bool writeAll(int fd, std::string_view bytes, int stopFd = -1);

}  // namespace traybar::stand_in
