/*
 * Checks the splitting of input lines: which fields come out, that their text is untouched, and
 * that an absent parameter differs from an empty one.
 */
#include "traybar/core/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace traybar::core {
namespace {

// Asks for each parameter by number and skips the absent ones, so the length of the result shows
// how many were present: "a|" gives two entries, "a" just one.
std::vector<std::string> fieldsOf(std::string_view line) {
  const CommandLine cmd = splitCommandLine(line);
  std::vector<std::string> out{std::string(cmd.command)};
  for (std::size_t n = 1; n <= 4; ++n) {
    if (auto p = cmd.parameter(n)) out.emplace_back(*p);
  }
  return out;
}

TEST(SplitCommandLine, FieldsAreTakenExactlyAsWritten) {
  using F = std::vector<std::string>;
  const struct {
    std::string_view line;
    F fields;
  } cases[] = {
      {"", F{""}},
      {"cleanQuoteText", F{"cleanQuoteText"}},
      {"updateNameImage|", F{"updateNameImage", ""}},  // present and empty
      {"updateQuoteText||||", F{"updateQuoteText", "", "", "", ""}},
      {"a|1|2|3|4|5|6", F{"a", "1", "2", "3", "4"}},  // after the fifth field nothing counts
      {"a|1|2|3|4|", F{"a", "1", "2", "3", "4"}},
      {"a| b |c ", F{"a", " b ", "c "}},                // nothing trimmed
      {"a|x\r", F{"a", "x\r"}},                         // a carriage return stays in the last field
      {"cleanQuoteText\r", F{"cleanQuoteText\r"}},
      {"|x", F{"", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(fieldsOf(c.line), c.fields);
  }
}

// Three bars give three parameters. Numbering starts at 1, so 0 is answered with nullopt instead
// of reading before the array.
TEST(SplitCommandLine, AbsentParametersAreMissing) {
  const CommandLine cmd = splitCommandLine("updateQuoteText|100.5|rgba(0,200,0,1)|+1.2%");
  EXPECT_EQ(cmd.count, 3u);
  EXPECT_EQ(cmd.parameter(3), "+1.2%");
  EXPECT_EQ(cmd.parameter(4), std::nullopt);
  EXPECT_EQ(cmd.parameter(0), std::nullopt);
}

}  // namespace
}  // namespace traybar::core
