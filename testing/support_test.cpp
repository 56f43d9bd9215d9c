/*
 * Checks the two scoped helpers against the real file system and environment. Each test lets its
 * objects go out of scope and then looks at what they left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace mc::testing {
namespace {

TEST(TempDir, IsPrivateAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    struct stat info {};
    ASSERT_EQ(::stat(a.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::create_directories(a / "x" / "y");
    std::ofstream(a / "x" / "y" / "file") << "data";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, which the last case
// below depends on.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnv, RestoresWhatWasThere) {
  const char* name = "MC_TESTING_SCOPED_ENV_PROBE";
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> during;
  } cases[] = {
      {std::nullopt, "set"},
      {std::nullopt, std::nullopt},
      {"old", "new"},
      {"old", std::nullopt},
      {"", "was empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("<unset>") + " -> " + c.during.value_or("<unset>"));
    if (c.before)
      ::setenv(name, c.before->c_str(), 1);
    else
      ::unsetenv(name);
    {
      ScopedEnv scoped(name, c.during);
      EXPECT_EQ(env(name), c.during);
      {
        // Nested objects must unwind in reverse order: this one restores c.during, and only the
        // outer one restores c.before.
        ScopedEnv nested(name, "nested");
        EXPECT_EQ(env(name), "nested");
      }
      EXPECT_EQ(env(name), c.during);
    }
    EXPECT_EQ(env(name), c.before);
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace mc::testing
