/*
 * Starts the traybar program as a child process and drives it for tests. The constructor connects
 * pipes to its three standard streams, spawns it, starts a thread that collects standard error,
 * and then connects to its control socket. Commands and answers go over that socket in lockstep,
 * while event lines are read from standard output on request. The error text is shared with the
 * collecting thread under a mutex. Waits for the child's output, answers and exit have a time
 * limit, so a stuck child makes a test fail instead of hang.
 */
#include "traybar/linux/traybar_process.h"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "engine/util/json/parse.h"

extern char** environ;

namespace traybar::stand_in::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Generous: the program runs under the sanitizers on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(30);

// Reads errno, so call it before anything else can change that value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Never negative, because poll takes a negative timeout as no limit at all; a deadline already
// past gives 0, a plain check without waiting.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Returns the PNG bytes of a width by height image. Without noise the pixels stay as cairo creates
// them, fully transparent. Noise barely compresses, so the result grows with the image size, and
// the fixed seed gives the same bytes on every run.
std::string makePng(int width, int height, bool noise) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  std::mt19937 random(7);
  auto* data = cairo_image_surface_get_data(s);
  for (int i = 0; noise && i < cairo_image_surface_get_stride(s) * height; ++i) data[i] = static_cast<unsigned char>(random());
  // cairo must be told that the pixels were changed behind its back before it reads them again.
  cairo_surface_mark_dirty(s);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* bytes, unsigned int n) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

TraybarProcess::TraybarProcess(std::vector<std::string> args, std::vector<std::string> environment, bool headless) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose the
  // flag and survive. If the child inherited the write end of its own standard input, it would
  // never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  const std::string socket = (dir_ / "control.sock").string();
  std::vector<std::string> argv{MC_TRAYBAR_PATH, "--control", socket};
  if (headless) argv.emplace_back("--headless");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // Pointers are taken only once argv is complete, since growing the vector could move the strings
  // and leave them dangling. The same holds for env below.
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, which is where fail looks.
    errno = rc;
    fail("posix_spawn");
  }
  // Draining standard error all the time keeps the child from blocking on a full pipe. The lock is
  // taken after the read, so a read that waits does not hold up errors or waitForError.
  errReader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      errText_.append(buffer, static_cast<std::size_t>(n));
      errChanged_.notify_all();
    }
  });
  connectControl();
}

// The order matters: the child's death closes the write end of the error pipe, which ends the
// reader's loop and lets the join return. Only then is err_ closed. After terminate, pid_ is -1
// and must not reach kill, which would take it as every process it may signal.
TraybarProcess::~TraybarProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (errReader_.joinable()) errReader_.join();
  for (int fd : {in_, out_, err_, control_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TraybarProcess::connectControl() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir_ / "control.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    // Each try needs a new socket, since POSIX leaves the state of one unspecified after a failed
    // connect.
    control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    ::close(control_);
    control_ = -1;
    if (Clock::now() > deadline) fail("the control socket never opened");
    // The program is still starting: look again shortly.
    ::poll(nullptr, 0, 10);
  }
}

void TraybarProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write to standard input");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Gives the child its end of input. The -1 keeps the destructor from closing a number that may
// since belong to another descriptor.
void TraybarProcess::closeInput() {
  ::close(in_);
  in_ = -1;
}

void TraybarProcess::closeOutput() {
  ::close(out_);
  out_ = -1;
}

// Returns the next line without its newline. Bytes read past it stay in outBuffer_ for the next
// call: after reading "a\nb" this returns "a" and keeps "b". The deadline covers the whole line,
// and a time-out or the end of output gives no value.
std::optional<std::string> TraybarProcess::readEventLine() {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    if (auto newline = outBuffer_.find('\n'); newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Returns the capacity the kernel really set, which may be larger than asked, or -1 on failure.
int TraybarProcess::setOutputCapacity(int bytes) { return ::fcntl(out_, F_SETPIPE_SZ, bytes); }

std::string TraybarProcess::control(std::string_view command) {
  std::string line(command);
  line += '\n';
  sendControl(line);
  return readControlAnswer();
}

// Sends the bytes as they are, so the caller supplies the newlines and must read one answer for
// each command. MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE
// that would end the test program.
void TraybarProcess::sendControl(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t n = ::send(control_, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("control send");
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes one byte at a time so that nothing of a following answer is consumed; there is no buffer
// to keep it in.
std::string TraybarProcess::readControlAnswer() {
  std::string answer;
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) fail("no control answer");
    char c;
    const ssize_t n = ::recv(control_, &c, 1, 0);
    if (n <= 0) fail("control connection closed");
    if (c == '\n') return answer;
    answer += c;
  }
}

engine::util::json::Value TraybarProcess::state() {
  const std::string text = control("state");
  auto value = engine::util::json::parse(text);
  if (!value) throw std::runtime_error("state is not JSON: " + text);
  return *value;
}

// Asks for the state every 2 ms until the count reaches lines, and returns the very report that
// met it. A higher count also passes.
engine::util::json::Value TraybarProcess::waitForLines(std::uint64_t lines) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    auto s = state();
    if (s.find("lines")->as_u64() >= lines) return s;
    if (Clock::now() > deadline) throw std::runtime_error("the program took in only " + std::to_string(s.find("lines")->as_u64()) + " lines");
    ::poll(nullptr, 0, 2);
  }
}

bool TraybarProcess::waitForError(std::string_view text, std::size_t times) {
  std::unique_lock lock(mutex_);
  return errChanged_.wait_for(lock, kPatience, [&] {
    std::size_t seen = 0;
    // Counts from the start of the collected text each time, so output that came before the call
    // counts too. The search resumes one character on, so overlapping matches count: "aa" is seen
    // twice in "aaa".
    for (auto at = errText_.find(text); at != std::string::npos && seen < times; at = errText_.find(text, at + 1)) ++seen;
    return seen == times;
  });
}

std::string TraybarProcess::errors() {
  std::lock_guard lock(mutex_);
  return errText_;
}

// Returns the exit code, -1 when a signal ended the child, or -2 when it outlasted the wait and
// was killed. Output is not read during the wait, so a child blocked on a full pipe has to give up
// that write by itself to exit in time.
int TraybarProcess::terminate() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool exited = false;
  for (const auto deadline = Clock::now() + kPatience; !exited && Clock::now() < deadline;) {
    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) ::poll(nullptr, 0, 5);  // the program is still shutting down
  }
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (out_ >= 0) {
    remaining_ = std::move(outBuffer_);
    char buffer[4096];
    // With the child gone its write end is closed, so this reads what the pipe still holds and
    // then stops at end of file. Lines already buffered come first, which keeps the order.
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) remaining_.append(buffer, static_cast<std::size_t>(n));
  }
  // Joining after the exit means that errors returns the complete text from here on.
  if (errReader_.joinable()) errReader_.join();
  if (!exited) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace traybar::stand_in::testing
