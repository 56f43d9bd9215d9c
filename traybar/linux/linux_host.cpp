/*
 * Connects the core's host interface to the process. Text goes out through writeAll, blocks go to
 * the main loop, and the layout is answered from the parsed options. The options and the loop are
 * held by reference, so both must outlive the host.
 */
#include "traybar/linux/linux_host.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace traybar::stand_in {

bool writeAll(int fd, std::string_view bytes, int stopFd) {
  while (!bytes.empty()) {
    // poll ignores a negative descriptor, so a stopFd of -1 keeps its revents at 0 and the wait
    // has no early end.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only stores itemLength: main passes one that reads a pointer it fills in later, so calling it
// here would dereference null.
LinuxHost::LinuxHost(const Options& options, MainLoop& loop, std::function<double()> itemLength, int stopFd)
    : options_(options), loop_(loop), itemLength_(std::move(itemLength)), stopFd_(stopFd) {}

void LinuxHost::log(std::string_view message) {
  std::string line(message);
  line += '\n';
  // The reader thread logs as well as the main thread. A line longer than PIPE_BUF takes several
  // writes, and the lock keeps them together.
  std::lock_guard lock(logMutex_);
  writeAll(STDERR_FILENO, line, stopFd_);
}

bool LinuxHost::writeStandardOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes, stopFd_); }

void LinuxHost::dispatchMain(std::function<void()> block) { loop_.post(std::move(block)); }

std::vector<core::Rect> LinuxHost::screens() { return options_.screens; }

core::Rect LinuxHost::mainScreen() { return options_.screens.at(options_.mainScreen); }

core::Rect LinuxHost::itemWindowFrame() {
  if (!options_.itemWindowOrigin) return {};
  return {options_.itemWindowOrigin->x, options_.itemWindowOrigin->y, itemLength_(), options_.barHeight};
}

std::string LinuxHost::effectiveAppearanceName() { return options_.appearance; }

}  // namespace traybar::stand_in
