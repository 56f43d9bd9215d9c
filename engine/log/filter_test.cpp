#include "engine/log/filter.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace engine::log {
namespace {

struct FilterCase {
  std::string_view filter;
  std::string_view target;
  Level level;
  bool passes;
};

TEST(LogFilter, MatrixOfFiltersTargetsAndLevels) {
  constexpr std::string_view def = default_log_filter;
  constexpr std::string_view verbose = verbose_log_filter;
  const FilterCase cases[] = {
      // Default: debug from the engine and the binding, info from the websocket modules, no libraries.
      {def, "engine::ws::connection", Level::debug, false},
      {def, "engine::ws::connection", Level::info, true},
      {def, "engine::ws", Level::info, true},
      {def, "engine::api::session::native", Level::debug, true},
      {def, "engine::api::session::native", Level::trace, false},
      {def, "engine_signal", Level::debug, true},  // plain prefix, no word boundary
      {def, "marketcore", Level::debug, true},
      {def, "marketcore", Level::trace, false},
      {def, "hyper::client", Level::error, false},
      // Verbose: info from everything, debug from the engine including the websocket modules.
      {verbose, "engine::ws::connection", Level::debug, true},
      {verbose, "engine::ws::connection", Level::trace, false},
      {verbose, "hyper::client", Level::info, true},
      {verbose, "hyper::client", Level::debug, false},
      {verbose, "marketcore", Level::debug, true},
      // A bare level covers every target, libraries included.
      {"debug", "hyper::client", Level::debug, true},
      {"debug", "engine::x", Level::trace, false},
      // Blank after the comma: "foo" is no level and drops out; "engine" still passes debug.
      {"engine=debug, foo", "engine::x", Level::debug, true},
      {"engine=debug, foo", "hyper", Level::error, false},
      // Blanks around "=" stay part of target and level, so the directive is no directive.
      {"engine = debug", "engine::x", Level::error, false},
      {"engine = debug", "engine ", Level::error, false},
      {"engine=loud", "engine::x", Level::error, false},
      {"", "engine::x", Level::error, false},
      {" , ,", "engine::x", Level::error, false},
      // Level spellings: any case, digits 0 to 5, empty means error.
      {"engine=DeBuG", "engine::x", Level::debug, true},
      {"engine=5", "engine::x", Level::trace, true},
      {"engine=0", "engine::x", Level::error, false},
      {"engine=6", "engine::x", Level::error, false},
      {"engine=", "engine::x", Level::error, true},
      {"engine=", "engine::x", Level::warn, false},
      {"2", "engine::x", Level::warn, true},
      {"2", "engine::x", Level::info, false},
      // Targets compare case-sensitively.
      {"ENGINE=trace", "engine::x", Level::error, false},
      // The longest matching target decides, whatever the order in the text.
      {"engine::ws=trace,engine=off", "engine::ws::binary::wire", Level::trace, true},
      {"engine::ws=trace,engine=off", "engine::api", Level::error, false},
      {"engine=off,warn", "engine::api", Level::error, false},
      {"engine=off,warn", "hyper", Level::warn, true},
      // A later part for the same target replaces the earlier one.
      {"engine=trace,engine=warn", "engine::x", Level::info, false},
      {"trace,warn", "hyper", Level::info, false},
      // The binding counts as "engine": covered by "engine" or a prefix of it, not by "engine::ws".
      {"engine::ws=trace", "marketcore", Level::error, false},
      {"eng=info", "marketcore", Level::info, true},
      {"engine=debug", "marketcore::glue", Level::debug, true},
      {"engine=debug", "marketcorex", Level::debug, false},
      {"marketcore=off,engine=debug", "marketcore", Level::error, false},
      // An off event never passes.
      {"trace", "engine", Level::off, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_filter(c.filter).passes(c.level, c.target), c.passes)
        << "filter \"" << c.filter << "\", target \"" << c.target << "\", level " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, ParsedDirectivesAndMaxLevel) {
  const auto filter = parse_log_filter(" engine=debug, foo ,engine::ws=info,  trace=x ,warn");
  const std::vector<LogDirective> expected = {
      {"engine::ws", Level::info},
      {"engine", Level::debug},
      {std::nullopt, Level::warn},
  };
  EXPECT_EQ(filter.directives(), expected);
  EXPECT_EQ(filter.max_level(), Level::debug);
  EXPECT_EQ(parse_log_filter("").max_level(), Level::off);
  EXPECT_EQ(parse_log_filter("a=b=trace").directives().size(), 0u);  // level "b=trace"
}

class EnvFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ENGINE_LOG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("ENGINE_LOG", saved_->c_str(), 1);
    else ::unsetenv("ENGINE_LOG");
  }
  std::optional<std::string> saved_;
};

TEST_F(EnvFilter, TakesTheVariableWhenSetAndReadable) {
  ::unsetenv("ENGINE_LOG");
  EXPECT_EQ(log_filter_from_env(), "engine=debug,engine::ws=info");
  ::setenv("ENGINE_LOG", "", 1);
  EXPECT_EQ(log_filter_from_env(), "");
  ::setenv("ENGINE_LOG", "debug", 1);
  EXPECT_EQ(log_filter_from_env(), "debug");
  ::setenv("ENGINE_LOG", "engine=\xff", 1);
  EXPECT_EQ(log_filter_from_env(), "engine=debug,engine::ws=info");
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8("engine=debug"));
  EXPECT_TRUE(is_valid_utf8("\xce\xbcs \xe6\x97\xa5 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xe6\x97"));       // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace engine::log
