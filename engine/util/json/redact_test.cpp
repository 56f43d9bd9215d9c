/*
 * Checks which member names count as secret and what the masked JSON text looks like, going
 * through parse, redact_for_log and to_text.
 */
#include "engine/util/json/redact.h"

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::util::json {
namespace {

TEST(Redact, SecretNames) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  // The false cases guard the borders of the rule: "footprint" contains "otp", "hotp" ends with it
  // and "op" is shorter.
  Case cases[] = {
      {"otp", true},          {"OTP", true},        {"Otp", true},       {"access_token", true}, {"TOKEN", true},
      {"newPassword", true},  {"footprint", false}, {"otp_id", false},   {"hotp", false},        {"op", false},
      {"", false},            {"topic", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_field_name(c.name), c.secret) << c.name;
}

TEST(Redact, OneTimePasswordAnswersAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Covers a secret whose value is an object, one inside an array, and names that must pass
  // through untouched. Comparing text also checks that member order is kept.
  Case cases[] = {
      {R"({"otp":"s3cret","expires":5})", R"({"otp":"[[REDACTED]]","expires":5})"},
      {R"({"data":{"OTP":{"x":1}},"list":[{"Otp":"a"}]})",
       R"({"data":{"OTP":"[[REDACTED]]"},"list":[{"Otp":"[[REDACTED]]"}]})"},
      {R"({"footprint":"kept","topic":"kept"})", R"({"footprint":"kept","topic":"kept"})"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.in);
    ASSERT_TRUE(value) << c.in;
    EXPECT_EQ(to_text(redact_for_log(*value)), c.out);
  }
}

}  // namespace
}  // namespace engine::util::json
