/*
 * Checks the file store against real files in a temporary folder, mostly by comparing the exact
 * text on disk and the exact warnings logged. Operations run as coroutines on the engine runtime:
 * `run` waits for one result, while `start` lets several overlap. The cases move from layout and
 * damaged input to cut-off rewrites, overlapping writers and a restart through the layered store.
 * A restart is played by building a second store on the same path, which shares nothing with the
 * first but the file.
 */
#include "engine/api/session/native.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/api/session/global.h"
#include "engine/api/session/run_test_support.h"
#include "engine/log/capture.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/json/parse.h"
#include "testing/temp_dir.h"

namespace engine::api::session {
namespace {

using testing::run;
using testing::start;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// text, so callers that care check for existence separately.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// All three parts must match exactly, so a changed wording or log target fails the tests as surely
// as a missing warning.
bool logged_warning(const log::LogCapture& capture, std::string_view message) {
  for (const auto& e : capture.events())
    if (e.level == log::Level::warn && e.target == "engine::api::session::native" && e.message == message) return true;
  return false;
}

// Members are built from top to bottom: `path` needs `dir`, and `store` needs `path`. Destruction
// runs the other way, so the folder outlives the store and the capture.
struct FileStoreFixture : ::testing::Test {
  mc::testing::TempDir dir{"session-test"};
  fs::path path = dir / "session";
  FilePersistenceStore store{path};
  log::LogCapture capture;
};

TEST_F(FileStoreFixture, ExactBytesAfterSetsAndRemoves) {
  run(store.set("a", "A"));
  EXPECT_EQ(read_text(path), "{\n  \"a\": \"A\"\n}");
  run(store.set("b", "B"));
  run(store.set("c", "C"));
  run(store.set("a", "A2"));  // keeps its place
  EXPECT_EQ(read_text(path), "{\n  \"a\": \"A2\",\n  \"b\": \"B\",\n  \"c\": \"C\"\n}");
  run(store.remove("a"));  // the last member moves into the gap
  EXPECT_EQ(read_text(path), "{\n  \"c\": \"C\",\n  \"b\": \"B\"\n}");
  // "b" is now the last member, so it is simply dropped and nothing moves.
  run(store.remove("b"));
  EXPECT_EQ(read_text(path), "{\n  \"c\": \"C\"\n}");
  // Removing the last key leaves an empty object on disk; it takes `clear` to delete the file.
  run(store.remove("c"));
  EXPECT_EQ(read_text(path), "{}");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the session file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FileStoreFixture, OtherValuesAreKeptAndWrittenBackInTheSameLayout) {
  write_text(path, R"({"n":{"a":[1,-2,2.5,{}],"e":[]},"s":"x\n\u0001","s":"dup","k":5})");
  EXPECT_EQ(run(store.get("s")), "dup");  // a repeated name: the last value in the first place
  EXPECT_EQ(run(store.get("k")), std::nullopt);
  EXPECT_TRUE(logged_warning(capture, "failed to get value for key 'k': Failed to cast value back to string"));

  // This rewrite is what turns the one-line input into the indented layout. It also makes the
  // folding of "s" permanent: the two members become one, in second place, holding "dup".
  run(store.remove("missing"));  // rewrites the file all the same
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"n\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      2.5,\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"s\": \"dup\",\n"
            "  \"k\": 5\n"
            "}");
  run(store.set("s", "a\"b\\c\x01"));
  EXPECT_EQ(run(store.get("s")), "a\"b\\c\x01");
  EXPECT_NE(read_text(path).find(R"("s": "a\"b\\c\u0001")"), std::string::npos);
}

// `get` and `remove` must fail without touching the file, while `set` starts a new object over
// whatever is there. Empty warning texts in a case mean that the parser words the message, so the
// number of events is checked instead.
TEST_F(FileStoreFixture, UnreadableContent) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string get_warning;
    std::string remove_warning;
    std::string after_set;  // the file after `set("t", "v")`
  };
  const std::string only_t = "{\n  \"t\": \"v\"\n}";
  const std::vector<Case> cases = {
      {nullptr, "failed to get value for key 't': No such file or directory (os error 2)",
       "failed to remove key 't': No such file or directory (os error 2)", only_t},
      {"null", "failed to get value for key 't': Unable to find persisted data",
       "failed to remove key 't': Unable to load persisted data as a JSON object", only_t},
      {"[1]", "failed to get value for key 't': Unable to find persisted data",
       "failed to remove key 't': Unable to load persisted data as a JSON object", only_t},
      {"{\"t\": \"v\"", "", "", only_t},  // cut short: the parser's message
      {"{} x", "", "", only_t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    fs::remove(path);
    if (c.content) write_text(path, c.content);
    // Warnings of the previous case would otherwise satisfy this one's checks or spoil its count.
    capture.clear();
    EXPECT_EQ(run(store.get("t")), std::nullopt);
    run(store.remove("t"));
    if (!c.get_warning.empty()) {
      EXPECT_TRUE(logged_warning(capture, c.get_warning));
      EXPECT_TRUE(logged_warning(capture, c.remove_warning));
    } else {
      // One warning comes from `get` and one from `remove`.
      EXPECT_EQ(capture.events().size(), 2u);
    }
    // A failed remove leaves the file as it was.
    if (c.content) EXPECT_EQ(read_text(path), c.content);
    // With no file to begin with, neither the read nor the failed remove may create one.
    EXPECT_FALSE(fs::exists(path) && !c.content);
    run(store.set("t", "v"));
    EXPECT_EQ(read_text(path), c.after_set);
  }
}

TEST_F(FileStoreFixture, ClearDeletesTheFileAndWarnsWhenThereIsNone) {
  run(store.set("token", "x"));
  run(store.clear());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(run(store.get("token")), std::nullopt);
  // The second `clear` finds nothing to unlink; it logs that and still completes normally for the
  // caller.
  run(store.clear());
  EXPECT_TRUE(logged_warning(capture, "failed to clear persistence store: No such file or directory (os error 2)"));
  EXPECT_EQ(store.debug(), "FilePersistenceStore { path: \"" + path.string() + "\" }");
}

// The process dies after the new content was written to the temporary file but before it replaced
// the session file: the session file still holds the old content, whole.
TEST_F(FileStoreFixture, CrashBetweenWriteAndRenameLeavesTheOldFile) {
  // Atomic because the hook reads it on a thread of the blocking pool while the test thread sets
  // it. `written` needs no such care: each `run` waits for its rewrite to end before the next
  // step.
  std::atomic<bool> crash{false};
  std::vector<std::string> written;  // what each rewrite had flushed when it was cut off
  FilePersistenceStore crashing(path, [&](const fs::path& temporary) {
    EXPECT_EQ(temporary.parent_path(), path.parent_path());
    written.push_back(read_text(temporary));
    return !crash.load();
  });
  run(crashing.set("token", "old"));
  const std::string before = read_text(path);
  crash = true;
  run(crashing.set("other", "o"));
  run(crashing.set("token", "new"));

  EXPECT_EQ(read_text(path), before);
  // The hook returned true for the first text, which became the session file. The third text lacks
  // "other" because each `set` loads the file again, and the second rewrite never reached it.
  EXPECT_EQ(written, (std::vector<std::string>{"{\n  \"token\": \"old\"\n}", "{\n  \"token\": \"old\",\n  \"other\": \"o\"\n}",
                                               "{\n  \"token\": \"new\"\n}"}));
  FilePersistenceStore restarted(path);
  EXPECT_EQ(run(restarted.get("token")), "old");
  EXPECT_EQ(run(restarted.get("other")), std::nullopt);

  // Logout removes what the cut-off rewrites left behind as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  // Before this call the folder holds the session file and one temporary file from each of the two
  // cut-off rewrites; all three must go.
  run(restarted.clear());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// Overlapping writers each load, change and rewrite the whole file; none may lose another's change.
TEST_F(FileStoreFixture, OverlappingWritersLoseNothing) {
  constexpr int n = 48;
  std::vector<std::future<void>> writers;
  for (int i = 0; i < n; ++i) writers.push_back(start(store.set("k" + std::to_string(i), std::to_string(i))));
  // Waiting here fixes the outcome: a remove overlapping the set of its own key could run before
  // it and leave the key behind. The next two loops may overlap freely, since their "k" and "m"
  // keys differ.
  for (auto& w : writers) w.get();
  writers.clear();
  for (int i = 0; i < n; i += 2) writers.push_back(start(store.remove("k" + std::to_string(i))));
  for (int i = 0; i < n; i += 3) writers.push_back(start(store.set("m" + std::to_string(i), "m")));
  for (auto& w : writers) w.get();

  auto value = util::json::parse(read_text(path));
  ASSERT_TRUE(value && value->is_object());
  // Odd "k" keys survive and "m" keys exist for multiples of three. For 6, "k6" is gone and "m6"
  // is there; for 9, both are there; for 7, just "k7". That makes 24 and 16 members.
  for (int i = 0; i < n; ++i) {
    const auto* k = value->find("k" + std::to_string(i));
    EXPECT_EQ(k != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(value->find("m" + std::to_string(i)) != nullptr, i % 3 == 0) << i;
  }
}

// The layered file store across a restart: only keys that pass the persist filter reach the file,
// enciphered under their own key; logout (clear) takes the token away for good.
TEST(FileSessionStore, ReadsBackAfterRestartWithoutPlainTradeKeys) {
  mc::testing::TempDir dir("session-test");
  const fs::path path = dir / "session";
  {
    // The inner scope ends this store and the values it caches, so later reads have to come from
    // the file.
    auto store = file_session_store(path);
    run(store->set("token", "tok"));
    // The same value as "token" on purpose: the two stored texts can then differ only through the
    // key they are enciphered under.
    run(store->set("refresh_token", "tok"));
    run(store->set("trade_token", "plain"));
    run(store->set("trade_token:lb", "qualified"));
    run(store->set("app:quote_config::hash", "h"));
    EXPECT_EQ(run(store->get("trade_token")), "plain");
  }
  auto file = util::json::parse(read_text(path));
  ASSERT_TRUE(file && file->is_object());
  std::vector<std::string> keys;
  for (const auto& m : file->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "refresh_token", "trade_token:lb", "app:quote_config::hash"}));
  EXPECT_EQ(file->find("token")->as_string(), util::crypto::encrypt_with_store_key("token", "tok"));
  EXPECT_NE(file->find("token")->as_string(), file->find("refresh_token")->as_string());
  // The closing quote matters: a bare "tok" would also match inside the member names, such as
  // "token".
  EXPECT_EQ(read_text(path).find("tok\""), std::string::npos);

  auto restarted = file_session_store(path);
  EXPECT_EQ(run(restarted->get("token")), "tok");
  EXPECT_EQ(run(restarted->get("trade_token")), std::nullopt);
  EXPECT_EQ(run(restarted->get("trade_token:lb")), "qualified");

  run(restarted->clear());
  // The cached "tok" from the read above must be dropped too, or it would still be returned after
  // the file is gone.
  EXPECT_EQ(run(restarted->get("token")), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  // A fresh store has no cache, so this shows that nothing is left on disk to read back.
  EXPECT_EQ(run(file_session_store(path)->get("token")), std::nullopt);
}

}  // namespace
}  // namespace engine::api::session
