/*
 * Manages one family of dated log files: opens the file of the day, switches to a new one when the
 * date changes, deletes surplus old files and compresses the plain ones that stay. Opening and
 * rolling over take the same path: build the name, prune around that name, then open the file.
 * Pruning hands the uncompressed files to a background thread, which works on its own copies of
 * the paths and settings and shares just a completion flag with the appender.
 */
#include "engine/log/log_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "engine/log/filter.h"

namespace engine::log {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void print_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

// write may accept fewer bytes than asked, so the written part is cut from the front of data and
// the loop goes on until nothing is left. After a failure the bytes already written stay in the
// file.
bool write_all(int fd, std::string_view data, std::error_code& error) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads "YYYY-MM-DD" at the start of `text` into a valid calendar date.
std::optional<std::chrono::sys_days> read_date_prefix(std::string_view text) {
  // The length test comes first because it makes the reads at indexes 4 and 7, and the digit reads
  // up to index 9, valid.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone don't make a date: 2024-13-01 gets this far and is rejected here.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// Streams the file through the encoder piece by piece instead of loading it whole. The original is
// deleted last, after its copy was written and closed without error, so a failure on the way
// leaves the log in place.
void compress_one(const fs::path& path, const LogCompression& compression) {
  const fs::path target = path.string() + ".br";
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    print_to_stderr(fmt::format("Failed to compress old log file {}: {}", path.string(), describe_error(last_error())));
    return;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved before close, which may itself change errno.
    const auto error = last_error();
    ::close(in);
    print_to_stderr(fmt::format("Failed to compress old log file {}: {}", path.string(), describe_error(error)));
    return;
  }

  std::unique_ptr<BrotliEncoderState, void (*)(BrotliEncoderState*)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  std::error_code error;
  bool ok = encoder != nullptr;
  if (ok) {
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(compression.quality));
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, static_cast<std::uint32_t>(compression.window_bits));
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  } else {
    error = std::make_error_code(std::errc::not_enough_memory);
  }

  std::vector<std::uint8_t> input(8192);
  // The floor of 64 bytes matters for a buffer_size of 0: with no room for output the encoder
  // could never hand over its data and the inner loop would not end.
  std::vector<std::uint8_t> output(std::max<std::size_t>(compression.buffer_size, 64));
  bool finished = false;
  while (ok && !finished) {
    ssize_t got;
    do got = ::read(in, input.data(), input.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      error = last_error();
      ok = false;
      break;
    }
    // A read of zero bytes means end of file; FINISH then makes the encoder give out what it still
    // holds.
    const auto op = got == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    std::size_t available_in = static_cast<std::size_t>(got);
    const std::uint8_t* next_in = input.data();
    // The body runs before the test because FINISH arrives with available_in at 0. It repeats
    // while input is left or the encoder holds output that did not fit.
    do {
      std::size_t available_out = output.size();
      std::uint8_t* next_out = output.data();
      if (!BrotliEncoderCompressStream(encoder.get(), op, &available_in, &next_in, &available_out, &next_out,
                                       nullptr)) {
        error = std::make_error_code(std::errc::io_error);
        ok = false;
        break;
      }
      const auto produced = output.size() - available_out;
      if (produced > 0 &&
          !write_all(out, {reinterpret_cast<const char*>(output.data()), produced}, error)) {
        ok = false;
        break;
      }
    } while (available_in > 0 || BrotliEncoderHasMoreOutput(encoder.get()));
    if (ok && op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(encoder.get())) finished = true;
  }
  ::close(in);
  // close can report a late write error, so its result counts too before the original is removed.
  // An earlier error is not overwritten.
  if (::close(out) != 0 && ok) {
    error = last_error();
    ok = false;
  }
  if (!ok) {
    // The partial ".br" stays; the next attempt truncates it.
    print_to_stderr(fmt::format("Failed to compress old log file {}: {}", path.string(), describe_error(error)));
    return;
  }
  if (std::error_code ec; !fs::remove(path, ec) || ec) {
    // fs::remove returns false without an error code when there was nothing to delete, so the
    // message gets a code here.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    print_to_stderr(fmt::format("Failed to remove old log file {}: {}", path.string(), describe_error(ec)));
  }
}

}  // namespace

std::string describe_error(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string InitError::display() const { return context + ": " + describe_error(source); }

std::string InitError::debug() const {
  return fmt::format("InitError {{ context: \"{}\", source: {} }}", context, describe_error(source));
}

std::string log_file_name(std::string_view prefix, std::string_view suffix, WallTime now) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), suffix);
}

std::int64_t next_rotation(WallTime now) {
  using namespace std::chrono;
  // Adding a day before rounding down gives a midnight strictly later than now: 30 April 23:59
  // becomes 1 May 23:59 and then 1 May 00:00, while 1 May 00:00 gives 2 May 00:00.
  const auto next_day = floor<days>(now + seconds(86400));
  return duration_cast<seconds>(next_day.time_since_epoch()).count();
}

std::expected<int, InitError> open_log_file(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (int fd = ::open(path.c_str(), flags, 0644); fd >= 0) return fd;
  // Any failure of the first open leads here, not just a missing folder. If the folder already
  // exists, creating it reports no error and the second open supplies the error to return.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(InitError{"failed to create log directory", ec});
  if (int fd = ::open(path.c_str(), flags, 0644); fd >= 0) return fd;
  return std::unexpected(InitError{"failed to create initial log file", last_error()});
}

std::vector<OldLogFile> find_old_logs(const LogFamilySettings& settings, std::string_view current_name) {
  std::vector<OldLogFile> found;
  std::error_code ec;
  fs::directory_iterator it(settings.folder, ec);
  if (ec) {
    print_to_stderr(fmt::format("Error reading the log directory/files: {}", describe_error(ec)));
    return found;
  }
  const std::string head = settings.prefix + ".";
  const std::string tail = "." + settings.suffix;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      print_to_stderr(fmt::format("Error reading the log directory/files: {}", describe_error(ec)));
      return found;
    }
    std::error_code type_ec;
    // is_regular_file follows symbolic links, so the second test is needed to leave out a link to
    // a file.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (name == current_name || !is_valid_utf8(name)) continue;

    // The name is peeled from both ends: engine.2024-04-28.log.br loses ".br", then "engine." and
    // ".log", which leaves 2024-04-28. Text after the date is ignored, so 2024-04-20-a counts as
    // 20 April.
    std::string_view rest = name;
    bool compressed = false;
    if (rest.ends_with(".br")) {
      rest.remove_suffix(3);
      compressed = true;
    }
    if (!rest.starts_with(head)) continue;
    rest.remove_prefix(head.size());
    if (!rest.ends_with(tail)) continue;
    rest.remove_suffix(tail.size());
    const auto stamp = read_date_prefix(rest);
    if (!stamp) continue;
    found.push_back({it->path(), *stamp, !compressed});
  }
  return found;
}

void compress_rotated_logs(const std::vector<fs::path>& paths, const LogCompression& compression) {
  for (const auto& path : paths) compress_one(path, compression);
}

LogFileAppender::LogFileAppender(LogFamilySettings settings) : settings_(std::move(settings)) {}

std::expected<std::unique_ptr<LogFileAppender>, InitError> LogFileAppender::open(LogFamilySettings settings,
                                                                                 WallTime now) {
  std::unique_ptr<LogFileAppender> appender(new LogFileAppender(std::move(settings)));
  auto name = log_file_name(appender->settings_.prefix, appender->settings_.suffix, now);
  appender->next_rotation_.store(next_rotation(now));
  // The name is passed on so that today's file, if an earlier run left one, is neither deleted nor
  // compressed.
  appender->prune_old_logs(name);
  auto fd = open_log_file(appender->settings_.folder, name);
  if (!fd) return std::unexpected(fd.error());
  appender->fd_ = *fd;
  appender->current_name_ = std::move(name);
  return appender;
}

LogFileAppender::~LogFileAppender() {
  wait_for_compression();
  if (fd_ >= 0) ::close(fd_);
}

bool LogFileAppender::roll_over_due(WallTime now) const noexcept {
  const auto next = next_rotation_.load(std::memory_order_relaxed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return next != 0 && seconds >= next;
}

void LogFileAppender::roll_over(WallTime now) {
  auto current = next_rotation_.load();
  // The exchange claims the roll-over: of several callers that loaded the same instant, one goes
  // on. The new instant is stored before the file is opened, so a failed open waits for the next
  // midnight instead of being retried at each call.
  if (current == 0 || !next_rotation_.compare_exchange_strong(current, next_rotation(now))) return;
  auto name = log_file_name(settings_.prefix, settings_.suffix, now);
  prune_old_logs(name);
  auto fd = open_log_file(settings_.folder, name);
  if (!fd) {
    print_to_stderr("Couldn't create writer for logs: " + fd.error().display());
    return;
  }
  // The old descriptor is closed after the new one is known to be good, so a failed open leaves
  // the old file writable.
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  std::lock_guard lock(name_mutex_);
  current_name_ = std::move(name);
}

void LogFileAppender::write(std::string_view data) {
  std::error_code error;
  if (fd_ >= 0) write_all(fd_, data, error);
  // A failed write has nowhere to be reported but standard error, which would be flooded; the line
  // is lost, as a full queue would lose it.
}

std::string LogFileAppender::current_file_name() const {
  std::lock_guard lock(name_mutex_);
  return current_name_;
}

void LogFileAppender::prune_old_logs(std::string_view current_name) {
  auto files = find_old_logs(settings_, current_name);
  // One place is reserved for the current file. With max_files at 5 and 5 old files, keep is 4 and
  // one is removed; with 4 old files none is. A max_files of 0 or 1 keeps no old file.
  const std::size_t keep = settings_.max_files > 0 ? settings_.max_files - 1 : 0;
  if (files.size() >= settings_.max_files) {
    // Oldest first; of two files with the same date the compressed one counts as older.
    std::stable_sort(files.begin(), files.end(), [](const OldLogFile& a, const OldLogFile& b) {
      if (a.stamp != b.stamp) return a.stamp < b.stamp;
      return !a.uncompressed && b.uncompressed;
    });
    const auto remove_count = files.size() - keep;
    for (std::size_t i = 0; i < remove_count; ++i) {
      std::error_code ec;
      if (!fs::remove(files[i].path, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        print_to_stderr(fmt::format("Failed to remove old log file {}: {}", files[i].path.string(), describe_error(ec)));
      }
    }
    // Files whose deletion failed leave the list as well, so this run doesn't compress them.
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(remove_count));
  }

  std::vector<fs::path> to_compress;
  for (const auto& file : files)
    if (file.uncompressed) to_compress.push_back(file.path);
  if (to_compress.empty()) return;

  std::lock_guard lock(compression_mutex_);
  if (compression_thread_.joinable()) {
    // The flag is set as the thread's last step, so once it is true the join below returns
    // quickly. Without this test, pruning would wait for a long compression.
    if (!compression_done_->load()) return;  // these files wait for the next prune
    compression_thread_.join();
  }
  compression_done_ = std::make_shared<std::atomic<bool>>(false);
  // The closure owns the paths, a copy of the settings and a share of the flag, so it touches no
  // member of the appender. The previous thread had to be joined first, because assigning over a
  // joinable std::thread ends the program.
  compression_thread_ = std::thread([paths = std::move(to_compress), compression = settings_.compression,
                                     done = compression_done_] {
    compress_rotated_logs(paths, compression);
    done->store(true);
  });
}

void LogFileAppender::wait_for_compression() {
  // The mutex is held during the wait, so a prune with files to compress waits as well.
  std::lock_guard lock(compression_mutex_);
  if (compression_thread_.joinable()) compression_thread_.join();
}

}  // namespace engine::log
