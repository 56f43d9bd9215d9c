/*
 * Feeds a descriptor's bytes to the delegate from a thread of its own. The thread waits on the
 * input and on an eventfd together, so stop can end it even when no input comes. End of input is
 * reported to the delegate, while a stop leaves without that report.
 */
#include "traybar/linux/stdin_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace traybar::stand_in {

namespace {

// One read takes at most this much; a longer line simply spans reads.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

StdinReader::StdinReader(int fd, core::AppDelegate& app, core::LogSink& log)
    : fd_(fd), app_(app), log_(log), stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StdinReader::~StdinReader() {
  stop();
  ::close(stop_);
}

void StdinReader::start() { thread_ = std::thread([this] { run(); }); }

// May be called again, or without start: after the join the thread is no longer joinable. The
// destructor relies on this, since main has already called stop.
void StdinReader::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
  thread_.join();
}

void StdinReader::run() {
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the read, so a stop wins even when input is waiting.
    if (fds[1].revents != 0) return;  // stopping: an unfinished line is not run
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      app_.readChunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) log_.log(std::string("Error: Failed to read standard input: ") + std::strerror(errno));
    break;
  }
  // Reached at the end of input and after a failed poll or read, so the delegate hears of the end
  // in each of these cases.
  app_.endOfInput();
}

}  // namespace traybar::stand_in
