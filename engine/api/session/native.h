// The file-backed store: the file "session" in the application's data folder, one JSON object
// whose members are store keys with the `Crypto` layer's texts as JSON strings. It keeps nothing in
// memory: every operation reads, or reads and rewrites, the whole file. Failures are logged at
// warning level (target "engine::api::session::native") and never reach the caller.
//
// The file format (older files must keep reading, so it never changes):
//   {
//     "token": "<base64>",
//     "refresh_token": "<base64>"
//   }
// two-space indent, ": " after each name, no newline after the closing brace, "{}" when empty.
// Members keep the order in which their keys were first added; a `remove` moves the last member
// into the removed one's place. Members whose value is not a string are kept and written back
// unchanged (they read as missing).
//
// Durability and ordering: every operation runs as one job on a serial executor of the blocking
// pool, so overlapping `set`, `remove` and `clear` calls apply one after another and none loses
// another's change. A rewrite goes to a new temporary file in the same folder (mode 0600), is
// flushed to the disk and then renamed over "session": a crash at any moment leaves either the old
// file or the new one, never an empty or cut-short file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/api/session/store.h"
#include "engine/util/json/value.h"

namespace engine::api::session {

class FilePersistenceStore final : public SessionStore {
 public:
  // Test seam: called after the temporary file is written and flushed, before it is renamed over
  // the session file. Returning false stops the rewrite right there, as if the process had died:
  // the temporary file stays and the session file is not touched.
  using BeforeReplace = std::function<bool(const std::filesystem::path& temporary)>;

  explicit FilePersistenceStore(std::filesystem::path path, BeforeReplace before_replace = nullptr);
  ~FilePersistenceStore() override;

  const std::filesystem::path& path() const noexcept;

  std::string debug() const override;
  StoreTask<std::optional<std::string>> get(std::string key) override;
  StoreTask<void> set(std::string key, std::string value) override;
  StoreTask<void> remove(std::string key) override;
  // Deletes the file (and any temporary file a crash left beside it).
  StoreTask<void> clear() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The session file's text for a JSON value (see the format above; nested arrays and objects are
// written the same way, "[]" and "{}" when empty).
std::string session_file_text(const util::json::Value& value);

}  // namespace engine::api::session
