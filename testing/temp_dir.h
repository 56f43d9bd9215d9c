// A fresh private directory for one test, removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace mc::testing {

class TempDir {
 public:
  // Made with mkdtemp under $TMPDIR (or /tmp), mode 0700. Throws when it cannot be made.
  explicit TempDir(const std::string& prefix = "mc-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, without creating anything.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace mc::testing
