/*
 * Runs the Linux readers on files written to a temporary directory, through the paths that
 * LinuxSystemInfo accepts, so machine id and model do not depend on the host. The last test uses
 * the real system for the host name and kernel release.
 */
#include "engine-native/system_info/system_info.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace engine_native::system_info {
namespace {

namespace fs = std::filesystem;

class LinuxStandIn : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, hence the writable string, and creates a fresh
  // directory for each test.
  LinuxStandIn() {
    std::string pattern = (fs::temp_directory_path() / "mc-native-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~LinuxStandIn() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before a reader opens the file. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(LinuxStandIn, DeviceIdIsTheMachineIdAsUpperCaseUuid) {
  // The third case has 32 characters only with its newline, so trimming leaves 31 and the length
  // check refuses it. The fourth has 32 after trimming but ends in 'g', which fails the digit
  // check.
  struct Case {
    std::optional<std::string> content;
    std::string id;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789ABCDEF0123456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789abcdef0123456789abcde\n", ""},
      {"0123456789abcdef0123456789abcdeg\n", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    LinuxSystemInfo::Paths paths;
    paths.machine_id = c.content ? write("machine-id", *c.content) : (dir_ / "absent").string();
    LinuxSystemInfo info(paths);
    EXPECT_EQ(info.device_id(), c.id) << c.content.value_or("(no file)");
  }
}

TEST_F(LinuxStandIn, ModelIsTheDmiProductName) {
  LinuxSystemInfo::Paths paths;
  paths.product_name = write("product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  EXPECT_EQ(LinuxSystemInfo(paths).device_model(), "Standard PC (Q35 + ICH9, 2009)");
  paths.product_name = write("product_name", "\xff\xfe\n");
  EXPECT_EQ(LinuxSystemInfo(paths).device_model(), "");
  paths.product_name = (dir_ / "absent").string();
  EXPECT_EQ(LinuxSystemInfo(paths).device_model(), "");
}

TEST_F(LinuxStandIn, PlatformHostAndVersion) {
  LinuxSystemInfo info;
  EXPECT_EQ(info.platform_name(), "linux");
  // The zeroed last byte is kept out of the call, so the name stays terminated.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(info.device_name(), name);
  EXPECT_FALSE(info.system_version().empty());
}

}  // namespace
}  // namespace engine_native::system_info
