// The by-name binding against a fake host: this test program exports a few Node-API functions
// itself (it is linked with exported symbols), so the lookup in the process's own symbols finds
// exactly those, as a host of an old Node-API version or one lacking functions would look.
#include "binding/node_api.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding/fake_node_api.h"
#include "engine/runtime/fault.h"

namespace {

std::uint32_t g_fake_version = 7;
napi_status g_version_status = napi_ok;

}  // namespace

// The fake host's functions, found by name through the process's dynamic symbols.
extern "C" {
NAPI_EXTERN napi_status napi_get_version(napi_env, std::uint32_t* result) {
  *result = g_fake_version;
  return g_version_status;
}
NAPI_EXTERN napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = reinterpret_cast<napi_value>(0x1234);
  return napi_ok;
}
}

namespace binding {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captures what binding writes to its diagnostics stream.
struct Diagnostics {
  std::FILE* file = std::tmpfile();
  ~Diagnostics() { std::fclose(file); }
  std::string text() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_version = 7;
    g_version_status = napi_ok;
  }
  engine::runtime::FaultHookScope quiet_faults_;
};

TEST_F(FakeHostTest, OldHostIsWarnedAndStillBound) {
  Diagnostics diagnostics;
  NodeApi table = resolve_node_api(process_symbols(), nullptr, diagnostics.file);
  auto lines = lines_of(diagnostics.text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Minimum required Node-API version 8, found 7.");
  EXPECT_EQ(lines[1], "");
  EXPECT_THAT(lines[2], HasSubstr("https://nodejs.org/api/n-api.html#node-api-version-matrix"));

  // The functions the host has are bound and callable.
  napi_value value = nullptr;
  EXPECT_EQ(table.napi_get_undefined(nullptr, &value), napi_ok);
  EXPECT_EQ(value, reinterpret_cast<napi_value>(0x1234));
}

TEST_F(FakeHostTest, EachMissingFunctionIsReportedOnceAndFaultsWhenCalled) {
  g_fake_version = 9;
  Diagnostics diagnostics;
  NodeApi table = resolve_node_api(process_symbols(), nullptr, diagnostics.file);
  auto lines = lines_of(diagnostics.text());
  // 96 names; the fake host provides two of them, and its version is recent enough.
  ASSERT_EQ(lines.size(), 94u);
  for (const auto& line : lines) EXPECT_THAT(line, StartsWith("WARN: "));
  EXPECT_THAT(diagnostics.text(), HasSubstr("napi_create_threadsafe_function"));
  EXPECT_THAT(diagnostics.text(), ::testing::Not(HasSubstr("napi_get_undefined")));

  napi_value object = nullptr;
  try {
    table.napi_create_object(nullptr, &object);
    FAIL() << "a missing function must fault";
  } catch (const engine::Fault& fault) {
    EXPECT_STREQ(fault.what(), "Node-API symbol has not been loaded");
  }
}

TEST_F(FakeHostTest, FailingVersionQueryIsAFault) {
  g_version_status = napi_generic_failure;
  EXPECT_THROW(resolve_node_api(process_symbols(), nullptr, nullptr), engine::Fault);
}

// A source that has every name: nothing is reported.
class EverythingSource final : public SymbolSource {
 public:
  void* find(const char* name) override {
    if (std::strcmp(name, "napi_get_version") == 0) return reinterpret_cast<void*>(&napi_get_version);
    return reinterpret_cast<void*>(&napi_get_undefined);  // any address stands for "present"
  }
};

TEST_F(FakeHostTest, CompleteRecentHostBindsSilently) {
  g_fake_version = 8;
  EverythingSource source;
  Diagnostics diagnostics;
  (void)resolve_node_api(source, nullptr, diagnostics.file);
  EXPECT_EQ(diagnostics.text(), "");
}

TEST_F(FakeHostTest, UnboundTableFaultsEveryCall) {
  testing::ScopedNodeApi scope(testing::stub_node_api());
  napi_value v = nullptr;
  EXPECT_THROW(NAPI(get_undefined)(nullptr, &v), engine::Fault);
  EXPECT_THROW(NAPI(fatal_error)("x", 1, "y", 1), engine::Fault);
}

}  // namespace
}  // namespace binding
