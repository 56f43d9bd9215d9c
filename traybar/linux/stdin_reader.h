// The reader thread: takes what standard input holds whenever it is readable and hands it to the
// delegate, until the end of input (or a read error, which is logged once). Stopping wakes the
// thread from its wait, so the program can join it and end cleanly.
#pragma once

#include <thread>

#include "traybar/core/app_delegate.h"
#include "traybar/core/host.h"

namespace traybar::stand_in {

class StdinReader {
 public:
  StdinReader(int fd, core::AppDelegate& app, core::LogSink& log);
  ~StdinReader();  // stops and joins
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  void start();
  void stop();

 private:
  void run();

  int fd_;
  core::AppDelegate& app_;
  core::LogSink& log_;
  int stop_ = -1;  // eventfd
  std::thread thread_;
};

}  // namespace traybar::stand_in
