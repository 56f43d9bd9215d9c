/*
 * Runs the log file functions on real files in temporary folders and compares the names and
 * contents left behind. Dates are passed in as fixed UTC instants, so the results don't depend on
 * the day of the run. Compression happens on another thread, so the tests that open an appender
 * call wait_for_compression before they look at the folder, and brotli_decode then shows what the
 * compressed files hold.
 */
#include "engine/log/log_files.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "engine/log/log_test_support.h"

namespace engine::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_file;
using test_support::utc;
using test_support::write_file;

// Leaves max_files at its default of 5; the numbers of files set up in the pruning tests rest on
// that.
LogFamilySettings engine_family(const fs::path& folder) {
  LogFamilySettings settings;
  settings.folder = folder;
  settings.prefix = "engine";
  return settings;
}

// A directory is listed in no particular order, so the names go into a set to make them
// comparable.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string brotli_decode(const std::string& data) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = data.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  BrotliDecoderResult result;
  // The whole input is available from the start, so a full output buffer is the one reason to go
  // round again. Cut-off data ends the loop with NEEDS_MORE_INPUT, which the check below turns
  // into a test failure.
  do {
    std::uint8_t buffer[4096];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

TEST(LogFiles, NamesAndRollOverInstants) {
  EXPECT_EQ(log_file_name("engine", "log", utc(2024, 5, 1, 0, 0, 0)), "engine.2024-05-01.log");
  EXPECT_EQ(log_file_name("websocket", "log", utc(2024, 5, 1, 23, 59, 59)), "websocket.2024-05-01.log");
  // One minute before midnight the next instant is that midnight, but exactly at midnight it is a
  // full day later. The last case crosses into a new year.
  EXPECT_EQ(next_rotation(utc(2024, 4, 30, 23, 59, 0)),
            duration_cast<seconds>(utc(2024, 5, 1, 0, 0, 0).time_since_epoch()).count());
  EXPECT_EQ(next_rotation(utc(2024, 5, 1, 0, 0, 0)),
            duration_cast<seconds>(utc(2024, 5, 2, 0, 0, 0).time_since_epoch()).count());
  EXPECT_EQ(next_rotation(utc(2024, 12, 31, 12, 0, 0)),
            duration_cast<seconds>(utc(2025, 1, 1, 0, 0, 0).time_since_epoch()).count());
}

TEST(LogFiles, StartPrunesCompressesAndOpensTheDaysFile) {
  test_support::TempFolder dir;
  const std::string old_text = "2024-04-28T12:00:00+02:00  INFO ThreadId(01) engine: old line\n";
  for (auto name : {"engine.2024-04-26.log.br", "engine.2024-04-27.log.br"}) write_file(dir.path() / name, "br");
  // With the two above this makes five old files, one more than the four that may stay beside the
  // new file, so 26 April is deleted. The three plain files are then compressed. Each one ends
  // with its own name, so the decoded text tells which file it came from.
  for (auto name : {"engine.2024-04-28.log", "engine.2024-04-29.log", "engine.2024-04-30.log"})
    write_file(dir.path() / name, old_text + name);
  write_file(dir.path() / "notes.txt", "keep");

  auto appender = LogFileAppender::open(engine_family(dir.path()), utc(2024, 5, 1, 8, 0, 0));
  ASSERT_TRUE(appender.has_value());
  (*appender)->wait_for_compression();

  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"engine.2024-04-27.log.br", "engine.2024-04-28.log.br", "engine.2024-04-29.log.br",
                                   "engine.2024-04-30.log.br", "engine.2024-05-01.log", "notes.txt"}));
  EXPECT_EQ(brotli_decode(read_file(dir.path() / "engine.2024-04-29.log.br")), old_text + "engine.2024-04-29.log");
  EXPECT_EQ((*appender)->current_file_name(), "engine.2024-05-01.log");
}

TEST(LogFiles, PruneLeavesForeignAndMalformedNamesAlone) {
  test_support::TempFolder dir;
  const std::vector<std::string> foreign = {
      "engine.log",                    // no date
      "engine.2024-13-01.log",         // no such month
      "engine.2024-4-01.log",          // date not in the file-name form
      "engine.2024-04-01.txt",         // other suffix
      "websocket.2024-04-01.log",      // other family
      "engineX2024-04-01.log",         // prefix without its dot
  };
  for (const auto& name : foreign) write_file(dir.path() / name, "x");
  // This folder and the link below have names that fit the pattern, so it is their file type alone
  // that must keep them out.
  fs::create_directory(dir.path() / "engine.2024-04-02.log");  // a folder, not a file
  write_file(dir.path() / "target", "x");
  fs::create_symlink(dir.path() / "target", dir.path() / "engine.2024-04-03.log");

  // Text after the date is ignored: these count, and with the five of them the oldest goes.
  for (auto name : {"engine.2024-04-20-a.log", "engine.2024-04-21.log.br", "engine.2024-04-22.log.br",
                    "engine.2024-04-22.log", "engine.2024-04-23.log.br"})
    write_file(dir.path() / name, "x");

  const auto settings = engine_family(dir.path());
  // Called directly first, so that a wrong count points to the search and not to the deleting or
  // compressing that follows.
  auto old = find_old_logs(settings, "engine.2024-05-01.log");
  EXPECT_EQ(old.size(), 5u);

  auto appender = LogFileAppender::open(settings, utc(2024, 5, 1, 0, 0, 0));
  ASSERT_TRUE(appender.has_value());
  (*appender)->wait_for_compression();
  const auto names = names_in(dir.path());
  for (const auto& name : foreign) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_TRUE(names.contains("engine.2024-04-02.log"));
  EXPECT_TRUE(names.contains("engine.2024-04-03.log"));
  EXPECT_FALSE(names.contains("engine.2024-04-20-a.log"));  // the oldest
  // The uncompressed 22 April file is compressed over the stale ".br" of the same name.
  EXPECT_TRUE(names.contains("engine.2024-04-22.log.br"));
  // The original must be gone, and the decoded "x" below shows that the old content of the
  // archive, which was a bare "x" and not brotli data, was replaced.
  EXPECT_FALSE(names.contains("engine.2024-04-22.log"));
  EXPECT_EQ(brotli_decode(read_file(dir.path() / "engine.2024-04-22.log.br")), "x");
}

TEST(LogFiles, CompressedFirstAmongEqualDatesWhenPruning) {
  test_support::TempFolder dir;
  // Five old files compete for four places and the two oldest share a date, so the tie-break
  // decides which one goes. Their contents differ to show which survived: had the plain file been
  // deleted, the archive would still hold "stale" and would not decode to "fresh".
  write_file(dir.path() / "engine.2024-04-21.log.br", "stale");
  write_file(dir.path() / "engine.2024-04-21.log", "fresh");
  for (auto name : {"engine.2024-04-22.log.br", "engine.2024-04-23.log.br", "engine.2024-04-24.log.br"})
    write_file(dir.path() / name, "x");
  auto appender = LogFileAppender::open(engine_family(dir.path()), utc(2024, 5, 1, 0, 0, 0));
  ASSERT_TRUE(appender.has_value());
  (*appender)->wait_for_compression();
  // Of the two 21 April files the compressed one went; the other was compressed in its place.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"engine.2024-04-21.log.br", "engine.2024-04-22.log.br", "engine.2024-04-23.log.br",
                                   "engine.2024-04-24.log.br", "engine.2024-05-01.log"}));
  EXPECT_EQ(brotli_decode(read_file(dir.path() / "engine.2024-04-21.log.br")), "fresh");
}

TEST(LogFiles, OpenCreatesTheFolderAndAppends) {
  test_support::TempFolder dir;
  const auto folder = dir.path() / "a" / "b" / "logs";
  // None of the three folder levels exists yet, so the first open fails and this call goes through
  // creating the parents and trying again. The second call finds the file and must add to it, not
  // truncate it.
  auto fd = open_log_file(folder, "engine.2024-05-01.log");
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "one\n", 4), 4);
  ::close(*fd);
  fd = open_log_file(folder, "engine.2024-05-01.log");
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "two\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(read_file(folder / "engine.2024-05-01.log"), "one\ntwo\n");
}

TEST(LogFiles, OpenFailuresNameTheirStep) {
  test_support::TempFolder dir;
  write_file(dir.path() / "file", "x");
  // A folder can't be created below a regular file, so the error comes from the step that makes
  // the folder.
  auto fd = open_log_file(dir.path() / "file" / "logs", "engine.2024-05-01.log");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().context, "failed to create log directory");
  EXPECT_TRUE(fd.error().display().starts_with("failed to create log directory: ")) << fd.error().display();

  // Here the parent folder exists, so creating it succeeds and the second open supplies the error.
  // Opening a folder for writing gives EISDIR, which is 21 on Linux.
  fs::create_directory(dir.path() / "engine.2024-05-01.log");  // a folder where the file should be
  fd = open_log_file(dir.path(), "engine.2024-05-01.log");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().context, "failed to create initial log file");
  EXPECT_EQ(fd.error().debug(), "InitError { context: \"failed to create initial log file\", source: Is a directory (os error 21) }");
}

TEST(LogFiles, CompressionFailureKeepsTheOriginal) {
  test_support::TempFolder dir;
  const auto missing = dir.path() / "engine.2024-04-01.log";
  const auto present = dir.path() / "engine.2024-04-02.log";
  // Larger than the 8192-byte read buffer, so the encoder is fed over several rounds: twelve full
  // reads, one of 1696 bytes and the empty one that finishes the stream.
  write_file(present, std::string(100000, 'a'));
  testing::internal::CaptureStderr();
  // The missing file comes first to show that its failure is reported and doesn't keep the next
  // file from being compressed.
  compress_rotated_logs({missing, present}, {});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to compress old log file " + missing.string() + ": No such file or directory"))
      << err;
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(brotli_decode(read_file(dir.path() / "engine.2024-04-02.log.br")), std::string(100000, 'a'));
}

}  // namespace
}  // namespace engine::log
