/*
 * Follows the process-wide store through its one switch from memory to the session file. The steps
 * share one test and depend on their order, since the switch happens once per process: take a
 * handle, fail without app info, publish it, switch. The environment names a temporary data folder
 * first, so the session file lands there.
 */
#include "engine/api/session/global.h"

#include <gtest/gtest.h>

#include "engine/api/session/run_test_support.h"
#include "engine/app/app_info.h"
#include "engine/runtime/fault.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace engine::api::session {
namespace {

using testing::run;

TEST(GlobalStore, SwitchesOnceToTheSessionFile) {
  runtime::FaultHookScope quiet;
  mc::testing::TempDir data("session-data");
  mc::testing::ScopedEnv env("XDG_DATA_HOME", data.path().string());

  auto initial = session_store();
  EXPECT_EQ(initial->debug(), "Cache { inner: Crypto { inner: Dummy } }");
  run(initial->set("token", "memory only"));

  // A failed attempt must not use up the single switch: the handle stays the same here, and the
  // first call after publishing still returns true.
  EXPECT_THROW(session_store_init(), Fault);  // before initEngine
  EXPECT_EQ(session_store(), initial);

  app::AppInfo info;
  info.brand_name = "Session Store Test";
  ASSERT_TRUE(app::publish_app_info(info));
  EXPECT_TRUE(session_store_init());
  EXPECT_FALSE(session_store_init());

  auto file = session_store();
  const auto path = data.path() / "Session Store Test" / "session";
  EXPECT_EQ(file->debug(),
            "Cache { inner: Crypto { inner: FilePersistenceStore { path: \"" + path.string() + "\" } } }");
  // Values of the in-memory store are not carried over.
  EXPECT_EQ(run(file->get("token")), std::nullopt);
  run(file->set("token", "persisted"));
  EXPECT_TRUE(std::filesystem::exists(path));
  // A handle taken before the switch still works on its own store.
  EXPECT_EQ(run(initial->get("token")), "memory only");
}

}  // namespace
}  // namespace engine::api::session
