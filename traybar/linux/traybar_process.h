// Test support: the built `traybar` program run as the desktop application runs it, with pipes on
// its standard streams and a control socket, for the process tests. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/json/value.h"
#include "testing/temp_dir.h"

namespace traybar::stand_in::testing {

// A PNG file's bytes: `width` × `height` pixels of noise (which compresses badly: a large file) or
// blank (a few bytes, whatever its size in pixels).
std::string makePng(int width, int height, bool noise);

class TraybarProcess {
 public:
  // Starts the program with `--control <socket>` (and `--headless` unless `headless` is false) and
  // `args`; `environment` entries ("NAME=value") are added to this process's environment.
  explicit TraybarProcess(std::vector<std::string> args = {}, std::vector<std::string> environment = {},
                          bool headless = true);
  ~TraybarProcess();
  TraybarProcess(const TraybarProcess&) = delete;
  TraybarProcess& operator=(const TraybarProcess&) = delete;

  const mc::testing::TempDir& dir() const { return dir_; }

  // Standard input.
  void write(std::string_view bytes);
  void closeInput();
  // Standard output: the next line (without its "\n"), or nullopt when none came in time.
  std::optional<std::string> readEventLine();
  // Closes this end of standard output, as an application that stopped listening would.
  void closeOutput();
  // Makes the standard output pipe hold only `bytes` (at least a page); returns what it holds.
  int setOutputCapacity(int bytes);

  // One control command and its answer.
  std::string control(std::string_view command);
  // Control lines sent without waiting, and their answers read one at a time.
  void sendControl(std::string_view lines);
  std::string readControlAnswer();
  engine::util::json::Value state();
  // Waits until the program has taken in at least `lines` input lines; returns the state then.
  engine::util::json::Value waitForLines(std::uint64_t lines);

  // Waits until standard error holds `text` (`times` times); false when it did not come in time.
  bool waitForError(std::string_view text, std::size_t times = 1);
  std::string errors();

  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally, -2 when it did
  // not exit in time and was killed). Everything left on standard output is kept for
  // `remainingOutput`.
  int terminate();
  const std::string& remainingOutput() const { return remaining_; }

 private:
  void connectControl();

  mc::testing::TempDir dir_{"traybar-test"};
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int control_ = -1;
  std::string outBuffer_;
  std::string remaining_;
  std::thread errReader_;
  std::mutex mutex_;
  std::condition_variable errChanged_;
  std::string errText_;
};

}  // namespace traybar::stand_in::testing
