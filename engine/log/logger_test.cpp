/*
 * Runs loggers on a temporary folder and checks the files they leave: routing, time stamps, filter
 * changes, midnight roll-over, restart and a flooded queue. Lines are written on other threads, so
 * a test flushes before it reads a file. Most loggers here use the engine's wall clock, which
 * ClockControl moves for emitters and writers alike. The last test installs the process-wide
 * logger, which cannot be taken out again, so it needs a process where none was installed before.
 */
#include "engine/log/logger.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/log/log_test_support.h"
#include "engine/runtime/clock.h"

namespace engine::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using engine::runtime::ClockControl;
using test_support::read_file;
using test_support::TempFolder;
using test_support::utc;

// A failed open is reported as a test failure and gives null, so callers assert on the pointer
// before they use it.
std::unique_ptr<Logger> open_logger(const fs::path& folder, std::string_view filter, std::int32_t offset = 0,
                                    WallClockFn clock = engine_wall_now) {
  LoggerOptions options;
  options.folder = folder;
  options.utc_offset_seconds = offset;
  options.clock = std::move(clock);
  auto logger = Logger::open(std::move(options), parse_log_filter(filter));
  EXPECT_TRUE(logger.has_value()) << (logger ? "" : logger.error().display());
  return logger ? std::move(*logger) : nullptr;
}

// Counts newline characters, so an unfinished last line would not be counted.
std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Logger, RoutesByTargetAndFormatsInTheFixedOffset) {
  TempFolder dir;
  ClockControl clock;
  clock.set_wall_time(utc(2024, 5, 1, 10, 0, 0));
  // The offset is two hours in seconds: 10:00 UTC is stamped 12:00:00+02:00.
  auto logger = open_logger(dir.path(), default_log_filter, 2 * 3600);
  ASSERT_TRUE(logger);

  // Of these five events the default filter stops two, this websocket debug event and the
  // library's error. One line is left for the websocket file and two for the engine file.
  logger->log(Level::debug, "engine::ws::connection", "dropped by the default filter");
  logger->log(Level::info, "engine::ws::connection", "open websocket wss://quote");
  logger->log(Level::debug, "engine::api::session::native", "load session");
  logger->log(Level::debug, "marketcore", "from the binding");
  logger->log(Level::error, "hyper::client", "a library");
  ASSERT_TRUE(logger->flush());

  // The number belongs to the thread that calls `log`, here the test's own, not to the writer
  // thread; it is padded to two digits.
  const auto thread = fmt::format("ThreadId({:02})", current_thread_number());
  // Comparing the whole file also shows that the filtered events left nothing behind.
  EXPECT_EQ(read_file(dir.path() / "websocket.2024-05-01.log"),
            "2024-05-01T12:00:00+02:00  INFO " + thread + " engine::ws::connection: open websocket wss://quote\n");
  EXPECT_EQ(read_file(dir.path() / "engine.2024-05-01.log"),
            "2024-05-01T12:00:00+02:00 DEBUG " + thread + " engine::api::session::native: load session\n" +
                "2024-05-01T12:00:00+02:00 DEBUG " + thread + " marketcore: from the binding\n");
  EXPECT_EQ(select_log_writer("engine::ws"), LogFamily::websocket);
  EXPECT_EQ(select_log_writer("engine::wsx"), LogFamily::websocket);  // plain prefix
  EXPECT_EQ(select_log_writer("engine::w"), LogFamily::engine);
  EXPECT_EQ(select_log_writer("marketcore"), LogFamily::engine);
}

TEST(Logger, ReplacedFilterTakesEffectForLaterEvents) {
  TempFolder dir;
  ClockControl clock;
  clock.set_wall_time(utc(2024, 5, 1, 10, 0, 0));
  auto logger = open_logger(dir.path(), default_log_filter);
  ASSERT_TRUE(logger);
  EXPECT_FALSE(logger->passes(Level::debug, "engine::ws::connection"));
  // Files and writers stay as they are; only the check made in `log` changes, so the same target
  // now passes at debug.
  logger->set_filter(parse_log_filter(verbose_log_filter));
  EXPECT_TRUE(logger->passes(Level::debug, "engine::ws::connection"));
  logger->log(Level::debug, "engine::ws::connection", "now written");
  ASSERT_TRUE(logger->flush());
  EXPECT_NE(read_file(dir.path() / "websocket.2024-05-01.log").find("engine::ws::connection: now written\n"),
            std::string::npos);
}

TEST(Logger, RollsOverAtUtcMidnightByTheEngineClock) {
  TempFolder dir;
  ClockControl clock;
  // One minute before UTC midnight: the first file belongs to 30 April, and the two-minute step
  // below leads to 00:01 on 1 May.
  clock.set_wall_time(utc(2024, 4, 30, 23, 59, 0));
  auto logger = open_logger(dir.path(), "info");
  ASSERT_TRUE(logger);
  logger->log(Level::info, "engine::app", "before midnight");
  // The writer reads the clock when it takes a line from the queue, not when the line is logged.
  // Without this flush the first line could be taken after the clock has moved and land in the new
  // day's file, making its count 2.
  ASSERT_TRUE(logger->flush());

  clock.advance(minutes(2));
  logger->log(Level::info, "engine::app", "after midnight");
  ASSERT_TRUE(logger->flush());
  // A flush covers written lines only. Compression of the old file may still be going on, and the
  // existence checks below would race with it.
  logger->writer(LogFamily::engine).appender().wait_for_compression();

  EXPECT_EQ(logger->writer(LogFamily::engine).appender().current_file_name(), "engine.2024-05-01.log");
  const auto today = read_file(dir.path() / "engine.2024-05-01.log");
  EXPECT_EQ(count_lines(today), 1u);
  EXPECT_NE(today.find("2024-05-01T00:01:00Z  INFO"), std::string::npos) << today;
  // Yesterday's file is now an old file: compressed, the original removed.
  EXPECT_FALSE(fs::exists(dir.path() / "engine.2024-04-30.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "engine.2024-04-30.log.br"));
  // The websocket family has had no line since midnight and still writes yesterday's file.
  EXPECT_TRUE(fs::exists(dir.path() / "websocket.2024-04-30.log"));
}

TEST(Logger, RestartOnTheSameDayAppendsToTheDaysFile) {
  TempFolder dir;
  ClockControl clock;
  clock.set_wall_time(utc(2024, 5, 1, 10, 0, 0));
  for (auto text : {"first run", "second run"}) {
    // Each logger is destroyed at the end of its pass, which joins its writers, so the second pass
    // opens a file that already exists and is no longer in use.
    auto logger = open_logger(dir.path(), "info");
    ASSERT_TRUE(logger);
    logger->log(Level::info, "engine", text);
    ASSERT_TRUE(logger->flush());
  }
  const auto today = read_file(dir.path() / "engine.2024-05-01.log");
  // Had the second opening truncated the file, one line would remain.
  EXPECT_EQ(count_lines(today), 2u);
  EXPECT_NE(today.find("engine: first run\n"), std::string::npos);
  EXPECT_NE(today.find("engine: second run\n"), std::string::npos);
}

// A million lines from eight threads while the writer thread is held up: the queue fills, the rest
// is dropped and counted, and no emitting thread ever waits for the writer.
TEST(Logger, FloodNeverBlocksAndCountsDrops) {
  TempFolder dir;
  // While this is true, a writer that has taken a line waits in the clock call made before the
  // line is written, so its queue can only fill.
  std::atomic<bool> writer_held{true};
  // One flag per thread: the writer threads leave it false, the others set it, and the clock
  // function below tells its callers apart by it.
  thread_local bool emitting_thread = false;
  // Needed on this thread too, because `Logger::open` reads the clock here and would otherwise
  // wait for a release that comes only later in this test.
  emitting_thread = true;
  const auto fixed = utc(2024, 5, 1, 10, 0, 0);
  auto clock = [&]() -> WallTime {
    // Only the writer thread (never an emitting thread) waits here.
    if (!emitting_thread) writer_held.wait(true);
    // A constant time also keeps the files from rolling over, so the names read below are fixed.
    return fixed;
  };
  auto logger = open_logger(dir.path(), "info", 0, clock);
  ASSERT_TRUE(logger);

  constexpr int threads = 8;
  constexpr int per_thread = 125000;
  std::vector<std::thread> emitters;
  // Even and odd threads feed different families: 4 * 125000 = 500000 lines each, against a queue
  // capacity of 128000, so drops are certain.
  for (int t = 0; t < threads; ++t) {
    emitters.emplace_back([&, t] {
      emitting_thread = true;
      for (int i = 0; i < per_thread; ++i)
        logger->log(Level::info, t % 2 ? "engine::ws::connection" : "engine::app", fmt::format("line {} {}", t, i));
    });
  }
  for (auto& e : emitters) e.join();  // would hang if a full queue made an emitter wait

  // The emitters have been joined, so nothing is pushed any more and this number is final.
  const auto dropped = logger->dropped_lines();
  // The value has to change before the notification, since a waiter that wakes and still finds
  // true goes back to waiting.
  writer_held.store(false);
  writer_held.notify_all();
  ASSERT_TRUE(logger->flush());

  const auto written = count_lines(read_file(dir.path() / "engine.2024-05-01.log")) +
                       count_lines(read_file(dir.path() / "websocket.2024-05-01.log"));
  EXPECT_GT(dropped, 0u);
  // Each line is either in a file or counted as dropped. If both families take their most, 2 *
  // 128001 = 256002 lines are written and 743998 dropped, together 1000000.
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(threads) * per_thread);
  // Each family's queue held at most its capacity (plus the one line its writer had taken).
  EXPECT_LE(written, 2 * (log_queue_capacity + 1));
}

TEST(LogFolder, StateHomeThenHomeThenNothing) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied into strings, because the pointers from getenv may no longer hold the old values once
  // setenv or unsetenv has run.
  const std::optional<std::string> state = saved_state ? std::optional<std::string>(saved_state) : std::nullopt;
  const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;

  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(default_log_folder("Tessaro Pro"), fs::path("/var/state/Tessaro Pro/logs"));
  ::setenv("XDG_STATE_HOME", "relative", 1);
  // The relative state folder is passed over and HOME decides.
  EXPECT_EQ(default_log_folder("Tessaro Pro"), fs::path("/home/ann/.local/state/Tessaro Pro/logs"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(default_log_folder("App"), fs::path("/home/ann/.local/state/App/logs"));
  // HOME is still valid here, so the empty result comes from the name alone.
  for (auto bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_EQ(default_log_folder(bad), std::nullopt) << bad;
  ::unsetenv("HOME");
  EXPECT_EQ(default_log_folder("App"), std::nullopt);

  // Both variables are unset by now, so only those that had a value at the start need restoring.
  if (state) ::setenv("XDG_STATE_HOME", state->c_str(), 1);
  if (home) ::setenv("HOME", home->c_str(), 1);
}

// The process-wide logger: installed once, later calls only switch the filter.
TEST(InstallLogger, FirstCallInstallsLaterCallsSwitchTheFilter) {
  TempFolder dir;
  const char* saved = std::getenv("ENGINE_LOG");
  const std::optional<std::string> env = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("ENGINE_LOG");
  // Neither `App` nor `logs` exists yet, so installation has to create the folders.
  const auto folder = dir.path() / "App" / "logs";
  ASSERT_EQ(installed_logger(), nullptr) << "run this test in its own process";

  {
    // The capture sees the installer's own events while the log files receive them as well, as the
    // line count further down confirms.
    LogCapture capture;
    install_logger(true, folder);  // verbose has no effect on the first call
    ASSERT_NE(installed_logger(), nullptr);
    EXPECT_TRUE(capture.contains("init logger"));
    EXPECT_EQ(capture.events().back().target, "marketcore");
    // Websocket debug events are still held back, which shows that the default filter was used and
    // not the verbose one.
    EXPECT_FALSE(installed_logger()->passes(Level::debug, "engine::ws::connection"));

    install_logger(true, folder);
    EXPECT_TRUE(installed_logger()->passes(Level::debug, "engine::ws::connection"));
    install_logger(false, folder);
    EXPECT_FALSE(installed_logger()->passes(Level::debug, "engine::ws::connection"));
    std::size_t switched = 0;
    // Adds 1 for each matching message. Both later calls log this same text, also the one that
    // turns verbose off, hence 2.
    for (const auto& e : capture.events()) switched += e.message == "enable ws verbose logger";
    EXPECT_EQ(switched, 2u);
  }

  // Through the macros: the filter decides once no capture lives.
  EXPECT_FALSE(enabled(Level::debug, "engine::ws::connection"));
  EXPECT_TRUE(enabled(Level::debug, "engine::api"));
  EXPECT_FALSE(enabled(Level::trace, "engine::api"));
  LOG_DEBUG("engine::ws::connection", "not written {}", 1);
  LOG_INFO("engine::ws::connection", "written {}", 2);
  ASSERT_TRUE(flush_logs());

  std::string engine_text, websocket_text;
  // No clock is set here, so the names carry the current date; matching on the prefix avoids
  // having to work it out.
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("engine.")) engine_text += read_file(e.path());
    if (name.starts_with("websocket.")) websocket_text += read_file(e.path());
  }
  EXPECT_NE(engine_text.find(" marketcore: init logger\n"), std::string::npos) << engine_text;
  EXPECT_EQ(count_lines(engine_text), 3u) << engine_text;  // init, then two filter switches
  EXPECT_EQ(websocket_text.find("not written"), std::string::npos);
  EXPECT_NE(websocket_text.find(" engine::ws::connection: written 2\n"), std::string::npos) << websocket_text;

  // If the variable was unset at the start, it is already back in that state.
  if (env) ::setenv("ENGINE_LOG", env->c_str(), 1);
}

}  // namespace
}  // namespace engine::log
