// Turns the chunks read from standard input into complete lines.
//
// A pipe hands a long line over in pieces, so the unfinished end of a chunk is carried into the
// next one: a line is complete when its "\n" arrives, or at the end of input. Each complete line is
// checked on its own: one that is not valid UTF-8 is dropped (also its neighbours' fate no longer
// depends on how the bytes were cut), and one longer than `kMaxLineBytes` is skipped up to its
// "\n" without being kept, so memory stays bounded whatever arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace traybar::core {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // A complete line, without its "\n".
  virtual void onLine(std::string_view line) = 0;
  // A line that was dropped, with the message that says why.
  virtual void onBadLine(std::string_view message) = 0;
};

class LineReader {
 public:
  // The longest line kept, without its "\n": a Base64 logo of a few megabytes fits.
  static constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

  static constexpr std::string_view kInvalidUtf8Message = "Error: Invalid UTF-8 in input line";
  static constexpr std::string_view kTooLongMessage = "Error: Input line longer than 4194304 bytes skipped";

  // Hands every line completed by `bytes` to `sink`, in order.
  void feed(std::string_view bytes, LineSink& sink);
  // End of input: an unfinished last line is complete now (also the end of a line held across
  // reads when its "\n" arrives).
  void finish(LineSink& sink);

  // Bytes held for the unfinished line.
  std::size_t pending() const { return partial_.size(); }

 private:
  void complete(std::string_view line, LineSink& sink);

  std::string partial_;
  bool skipping_ = false;  // the current line passed the limit; its bytes are dropped
};

}  // namespace traybar::core
