#include "engine/app/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/log/capture.h"

namespace engine::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view fallback_warning = "cannot find app dir, and fallback into temp dir without persistence";

// A scratch base folder exported as $XDG_DATA_HOME for one test; the process's environment is
// restored afterwards.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = getenv_or_empty("XDG_DATA_HOME");
    saved_home_ = getenv_or_empty("HOME");
    std::string pattern = (fs::temp_directory_path() / "data-dir-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
    fs::remove_all(base_);
  }
  static std::optional<std::string> getenv_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  fs::path base_;
  std::optional<std::string> saved_xdg_, saved_home_;
};

TEST_F(DataDir, JoinsBaseAppNameAndFileAndCreatesOnlyTheFolder) {
  log::LogCapture capture;
  auto path = app_data_dir("Tessaro Pro", "session");
  EXPECT_EQ(path, base_ / "Tessaro Pro" / "session");
  EXPECT_TRUE(fs::is_directory(base_ / "Tessaro Pro"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(app_data_dir("Tessaro Pro", "session"), path);
  EXPECT_EQ(app_data_dir("雪松证券", "security-list"), base_ / "雪松证券" / "security-list");
  EXPECT_FALSE(capture.contains(fallback_warning));
}

TEST_F(DataDir, HomeIsTheBaseWhenXdgIsUnsetOrRelative) {
  ::setenv("HOME", base_.c_str(), 1);
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
    if (xdg)
      ::setenv("XDG_DATA_HOME", xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir("Unknown", "session"), base_ / ".local" / "share" / "Unknown" / "session");
  }
}

TEST_F(DataDir, FallsBackToOneProcessTempFolderWhenTheFolderCannotBeMade) {
  std::ofstream(base_ / "Tessaro Pro") << "a file in the way";
  log::LogCapture capture;
  auto first = app_data_dir("Tessaro Pro", "session");
  auto second = app_data_dir("Tessaro Pro", "security-list");
  EXPECT_EQ(first.filename(), "session");
  EXPECT_EQ(first.parent_path(), second.parent_path());
  EXPECT_NE(first.parent_path(), base_);
  EXPECT_EQ(first.parent_path().parent_path(), fs::temp_directory_path());

  struct stat st {};
  ASSERT_EQ(::stat(first.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int warnings = 0;
  for (const auto& e : capture.events())
    if (e.message == fallback_warning) {
      ++warnings;
      EXPECT_EQ(e.level, log::Level::warn);
      EXPECT_EQ(e.target, "engine::app");
    }
  EXPECT_EQ(warnings, 2);  // once per call

  // Without any base folder the same temporary folder serves.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(app_data_dir("Tessaro Pro", "session"), first);
}

TEST_F(DataDir, RefusesAppNamesThatAreNotOnePlainFolderName) {
  auto temp_path = [] {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    return app_data_dir("x", "session").parent_path();
  };
  const std::string bad[] = {"", ".", "..", "../evil", "a/b", "/etc", "a\\b", "..hidden", "up..", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
    log::LogCapture capture;
    auto path = app_data_dir(name, "session");
    EXPECT_TRUE(capture.contains(fallback_warning)) << name;
    EXPECT_EQ(path.filename(), "session") << name;
    EXPECT_NE(path.parent_path().parent_path(), base_) << name;
    EXPECT_EQ(path.parent_path(), temp_path()) << name;
  }
  EXPECT_TRUE(fs::is_empty(base_));  // nothing was created in or above the base folder
  EXPECT_FALSE(fs::exists(base_.parent_path() / "evil"));
}

TEST_F(DataDir, AFileNameWithAPathIsABrokenInvariant) {
  EXPECT_ANY_THROW(app_data_dir("Unknown", "../session"));
  EXPECT_ANY_THROW(app_data_dir("Unknown", "a/b"));
  EXPECT_ANY_THROW(app_data_dir("Unknown", ""));
}

}  // namespace
}  // namespace engine::app
