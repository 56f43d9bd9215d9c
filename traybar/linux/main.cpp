// The `traybar` program on Linux: the ticker's core on a main loop, drawn with cairo.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "traybar/core/app_delegate.h"
#include "traybar/linux/cairo_status_ui.h"
#include "traybar/linux/control_server.h"
#include "traybar/linux/linux_host.h"
#include "traybar/linux/main_loop.h"
#include "traybar/linux/options.h"
#include "traybar/linux/stdin_reader.h"

using namespace traybar;

int main(int argc, char** argv) {
  auto options = stand_in::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  // A closed standard output must not end the program: failed writes are reported instead.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken on the main loop, blocked before any thread starts so every
  // thread inherits the mask.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  const int signals = ::signalfd(-1, &endSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  stand_in::MainLoop loop;
  std::unique_ptr<stand_in::CairoStatusUi> ui;
  stand_in::LinuxHost host(*options, loop, [&ui] { return ui->length(); }, signals);
  ui = std::make_unique<stand_in::CairoStatusUi>(options->scale, options->appearance, options->barHeight, host);
  core::AppDelegate app(host, *ui);

  std::optional<stand_in::ControlServer> control;
  if (options->controlPath) {
    control.emplace(loop, app, *ui, signals);
    if (auto error = control->listen(*options->controlPath)) {
      std::fprintf(stderr, "traybar: %s\n", error->c_str());
      return 2;
    }
  }
  // The signal is left pending (not read), so the descriptor stays readable and every write that
  // still waits on a full stream gives up too.
  loop.watch(signals, [&] { loop.stop(); });
  bool pngFailed = false;
  loop.setIdle([&] {
    if (options->headless || !options->pngPath || !ui->changed()) return;
    ui->clearChanged();
    if (auto error = ui->render(*options->pngPath); error && !pngFailed) {
      pngFailed = true;  // once: the item itself keeps working
      host.log("Error: Failed to draw the status item: " + *error);
    }
  });

  app.applicationDidFinishLaunching();
  stand_in::StdinReader reader(STDIN_FILENO, app, host);
  reader.start();
  loop.run();
  reader.stop();
  control.reset();
  ui.reset();
  stand_in::releaseDrawingCaches();
  ::close(signals);
  return 0;
}
