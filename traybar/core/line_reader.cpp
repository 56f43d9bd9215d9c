/*
 * Cuts incoming chunks at line breaks and passes each finished line through a UTF-8 check to the
 * sink. A line that lies whole in one chunk goes there directly, while pieces of a longer one
 * gather in partial_ until finish releases them. feed also calls finish at every line break, which
 * does nothing when the line was already delivered.
 */
#include "traybar/core/line_reader.h"

#include "engine/util/text/utf8.h"

namespace traybar::core {

static_assert(LineReader::kMaxLineBytes == 4194304, "the too-long message names the limit");

void LineReader::feed(std::string_view bytes, LineSink& sink) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (!skipping_) {
      // Tested before appending, so partial_ never outgrows the limit: 4194304 bytes held plus 1
      // more starts skipping.
      if (partial_.size() + piece.size() > kMaxLineBytes) {
        skipping_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
      } else if (newline != std::string_view::npos && partial_.empty()) {
        complete(piece, sink);  // the common case: a whole line inside one chunk, no copy
      } else {
        partial_.append(piece);
      }
    }
    if (newline == std::string_view::npos) return;
    finish(sink);  // the line held (if any) ends here
    bytes.remove_prefix(newline + 1);
  }
}

void LineReader::finish(LineSink& sink) {
  if (skipping_) {
    skipping_ = false;
    sink.onBadLine(kTooLongMessage);
  } else if (!partial_.empty()) {
    const std::string line = std::move(partial_);
    partial_.clear();
    complete(line, sink);
  }
}

void LineReader::complete(std::string_view line, LineSink& sink) {
  if (engine::util::text::is_valid_utf8(line)) {
    sink.onLine(line);
  } else {
    sink.onBadLine(kInvalidUtf8Message);
  }
}

}  // namespace traybar::core
