#include "engine/log/redact.h"

#include <gtest/gtest.h>

namespace engine::log {
namespace {

TEST(RedactUrl, DropsQueryFragmentCredentialsAndWhatFollowsALineBreak) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://h.test/v1/q", "https://h.test/v1/q"},
      {"https://h.test/v1/q?token=SECRET", "https://h.test/v1/q"},
      {"https://h.test/v1/q#access_token=SECRET", "https://h.test/v1/q"},
      {"https://user:SECRET@h.test:8443/v1/q?a=1", "https://h.test:8443/v1/q"},
      {"http://SECRET@h.test", "http://h.test"},
      {"https://h.test/a@b/c", "https://h.test/a@b/c"},  // an "@" in the path is no credential
      {"en:::::https://h.test/v1/q?token=SECRET\ncredentials:0123abcd", "en:::::https://h.test/v1/q"},
      {"en:::::https://u:SECRET@h.test/q\ncredentials:0123abcd", "en:::::https://h.test/q"},
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace engine::log
