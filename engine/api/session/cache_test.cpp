/*
 * Exercises the session store layers from the top down, mostly through a scripted fake store that
 * logs the calls reaching it. The cache tests compare that log with the exact list of calls the
 * cache should let through, and since take_calls empties it, each comparison covers only the steps
 * since the last one. One test holds a read open inside the fake while a writer completes, to fix
 * who wins the race. The rest check the enciphering layer, the default in-memory stack with its
 * log lines, and the two key filters.
 */
#include "engine/api/session/cache.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/api/session/crypto.h"
#include "engine/api/session/dummy.h"
#include "engine/api/session/fake_store.h"
#include "engine/api/session/global.h"
#include "engine/api/session/run_test_support.h"
#include "engine/log/capture.h"
#include "engine/util/crypto/crypto.h"

namespace engine::api::session {
namespace {

using testing::FakeStore;
using testing::run;
using testing::start;
using Calls = std::vector<std::string>;

// The fake's state is shared between the test and the store that the cache owns, so a test can
// seed values and read the call log after handing the store over. inner is declared before cache
// because cache's initializer uses it.
struct CacheFixture : ::testing::Test {
  std::shared_ptr<FakeStore::Shared> inner = std::make_shared<FakeStore::Shared>();
  Cache cache{&accept_all_keys, std::make_unique<FakeStore>(inner)};

  // Waits until the fake has been asked for `call` (the racing read has reached the inner store).
  void wait_for_call(const std::string& call) {
    // Polls up to 5000 times with a 1 ms sleep, so it gives up after roughly five seconds or
    // somewhat more.
    for (int i = 0; i < 5000; ++i) {
      {
        // The lock covers one look at the log and is dropped before the sleep; the fake needs the
        // same mutex to record the awaited call.
        std::lock_guard lock(inner->mutex);
        if (std::find(inner->calls.begin(), inner->calls.end(), call) != inner->calls.end()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the inner store was never asked: " << call;
  }
};

// The fake starts empty, so the first get caches an absence and the second is answered from it:
// one "get k" for two reads. The set then replaces the remembered absence, and the read after it
// stays in the cache.
TEST_F(CacheFixture, MissIsAskedOnceAndRemembered) {
  EXPECT_EQ(run(cache.get("k")), std::nullopt);
  EXPECT_EQ(run(cache.get("k")), std::nullopt);
  EXPECT_EQ(inner->take_calls(), (Calls{"get k"}));

  run(cache.set("k", "v"));
  EXPECT_EQ(run(cache.get("k")), "v");
  EXPECT_EQ(inner->take_calls(), (Calls{"set k=v"}));
}

// The second set finds "v" already cached and returns before the inner store; "w" differs, so it
// goes through.
TEST_F(CacheFixture, SettingTheHeldValueAgainDoesNotReachTheInnerStore) {
  run(cache.set("k", "v"));
  run(cache.set("k", "v"));
  run(cache.set("k", "w"));
  EXPECT_EQ(inner->take_calls(), (Calls{"set k=v", "set k=w"}));
}

// The third read would return "stored" without an inner call if remove left the entry in place,
// and would make no call if remove cached an absence.
TEST_F(CacheFixture, RemoveDropsTheEntrySoTheNextReadAsksAgain) {
  inner->values["k"] = "stored";
  EXPECT_EQ(run(cache.get("k")), "stored");
  run(cache.remove("k"));
  EXPECT_EQ(run(cache.get("k")), std::nullopt);
  EXPECT_EQ(inner->take_calls(), (Calls{"get k", "remove k", "get k"}));
}

TEST_F(CacheFixture, ClearEmptiesTheInnerStoreAndEveryEntry) {
  run(cache.set("a", "1"));
  run(cache.set("b", "2"));
  run(cache.clear());
  EXPECT_EQ(run(cache.get("a")), std::nullopt);
  EXPECT_EQ(inner->take_calls(), (Calls{"set a=1", "set b=2", "clear", "get a"}));
}

// A rejected key's miss returns before anything is recorded, and its set and remove touch the map
// alone, so none of the trade_token steps shows up in the log.
TEST(CacheFilter, RejectedKeysLiveInTheCacheOnly) {
  auto inner = std::make_shared<FakeStore::Shared>();
  Cache cache(&persist_key_filter, std::make_unique<FakeStore>(inner));
  EXPECT_EQ(run(cache.get("trade_token")), std::nullopt);
  run(cache.set("trade_token", "t"));
  run(cache.set("trade_token:ch", "c"));
  EXPECT_EQ(run(cache.get("trade_token")), "t");
  run(cache.remove("trade_token"));
  EXPECT_EQ(run(cache.get("trade_token")), std::nullopt);
  // The channel-qualified key is a different key: it reaches the inner store.
  EXPECT_EQ(inner->take_calls(), (Calls{"set trade_token:ch=c"}));
}

// What the cache answers at once is exactly what `get` would answer from the cache alone: cached
// values and remembered absences, and the keys its filter keeps here; anything else (never read,
// removed) is not ready and asks the inner store nothing.
TEST(CacheReady, ReadyOnlyForWhatTheCacheHolds) {
  auto inner = std::make_shared<FakeStore::Shared>();
  inner->values["k"] = "stored";
  Cache cache(&persist_key_filter, std::make_unique<FakeStore>(inner));
  // Folds the answer into two levels: an empty outer optional means not ready, while a filled
  // outer one with an empty inner one means ready and known to be absent.
  auto ready = [&](std::string_view key) {
    ReadyValue r = cache.get_ready(key);
    return r.ready ? std::optional<std::optional<std::string>>(r.value) : std::nullopt;
  };
  using Ready = std::optional<std::optional<std::string>>;
  EXPECT_EQ(ready("k"), std::nullopt);
  EXPECT_EQ(ready("absent"), std::nullopt);
  EXPECT_EQ(ready("trade_token"), Ready(std::optional<std::string>()));
  EXPECT_EQ(inner->take_calls(), Calls{});

  EXPECT_EQ(run(cache.get("k")), "stored");
  EXPECT_EQ(run(cache.get("absent")), std::nullopt);
  run(cache.set("trade_token", "t"));
  EXPECT_EQ(ready("k"), Ready("stored"));
  EXPECT_EQ(ready("absent"), Ready(std::optional<std::string>()));
  EXPECT_EQ(ready("trade_token"), Ready("t"));

  run(cache.remove("k"));
  EXPECT_EQ(ready("k"), std::nullopt);
  EXPECT_EQ(inner->take_calls(), (Calls{"get k", "get absent", "remove k"}));
}

// A read that missed and is still waiting on the inner store while a writer completes: the writer's
// outcome wins, and the value read before the writer can never come back into the cache.
TEST_F(CacheFixture, ReadRacingAWriterNeverRestoresTheOldValue) {
  // One racing writer and the two reads expected around it. A remove or clear moves the generation
  // from 0 to 1, so the raced read yields nothing; a set leaves the generation alone but adds an
  // entry, which the read finds on its second lookup.
  struct Case {
    const char* name;
    std::function<void(Cache&)> writer;
    std::optional<std::string> racing_read;  // what the raced read yields
    std::optional<std::string> later_read;   // what a read afterwards yields
  };
  const std::vector<Case> cases = {
      {"remove", [](Cache& c) { run(c.remove("token")); }, std::nullopt, std::nullopt},
      {"clear", [](Cache& c) { run(c.clear()); }, std::nullopt, std::nullopt},
      {"set", [](Cache& c) { run(c.set("token", "new")); }, "new", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<FakeStore::Shared>();
    // A fresh cache for each case, hiding the fixture's, so that an entry left by one writer
    // cannot answer the next case's read.
    Cache cache(&accept_all_keys, std::make_unique<FakeStore>(shared));
    // wait_for_call looks at the fixture's inner, so it has to point at this case's fake.
    inner = shared;
    shared->values["token"] = "old";
    shared->hold.emplace(8);

    auto read = start(cache.get("token"));
    // The writer may start only once the read has missed and entered the fake; if it ran earlier,
    // there would be no race to test.
    wait_for_call("get token");
    c.writer(cache);
    // One signal releases the one held get.
    ASSERT_TRUE(shared->hold->sender.try_send(1));
    EXPECT_EQ(read.get(), c.racing_read);

    // Dropped only after the read has finished, because the held get keeps a pointer to this
    // channel's receiver. With the hold gone, the later read can reach the fake without waiting
    // for a signal.
    shared->hold.reset();
    shared->take_calls();
    EXPECT_EQ(run(cache.get("token")), c.later_read);
  }
}

TEST(Crypto, ValuesAreStoredEncipheredUnderTheirKey) {
  auto inner = std::make_shared<FakeStore::Shared>();
  Crypto crypto(std::make_unique<FakeStore>(inner));
  run(crypto.set("token", "secret"));
  run(crypto.set("refresh_token", "secret"));
  // Comparing with a second encryption works only because the same key and value give the same
  // text each time.
  EXPECT_EQ(inner->values["token"], util::crypto::encrypt_with_store_key("token", "secret"));
  // Equal values differ once stored, since the IV comes from the entry's key.
  EXPECT_NE(inner->values["token"], inner->values["refresh_token"]);
  EXPECT_EQ(run(crypto.get("token")), "secret");
  EXPECT_EQ(run(crypto.get("missing")), std::nullopt);

  // A stored text that does not decipher reads as the empty text, not as absent.
  inner->values["token"] = "not base64!";
  EXPECT_EQ(run(crypto.get("token")), "");
  inner->values["token"] = inner->values["refresh_token"];  // enciphered under another key's IV
  EXPECT_EQ(run(crypto.get("token")), "");
}

TEST(DefaultStore, KeepsValuesInMemoryAndNeverLogsThem) {
  log::LogCapture capture;
  auto store = session_default_init();
  // The debug text nests in the order of the layers, so it pins the whole stack.
  EXPECT_EQ(store->debug(), "Cache { inner: Crypto { inner: Dummy } }");
  EXPECT_EQ(run(store->get("token")), std::nullopt);
  run(store->set("token", "s3cr3t-value"));
  // Answered by the cache, which is why the expected lines below hold a single "get", from the
  // miss before the set.
  EXPECT_EQ(run(store->get("token")), "s3cr3t-value");
  run(store->remove("token"));
  run(store->clear());

  std::vector<std::string> dummy_lines;
  for (const auto& e : capture.events()) {
    // Events of every target are searched for the value, but only the dummy's lines are collected,
    // so other logging cannot upset the exact list.
    EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
    if (e.target == "engine::api::session::dummy") dummy_lines.push_back(e.message);
  }
  EXPECT_EQ(dummy_lines, (Calls{"get session key token", "set session key token", "remove session key token",
                                "clear session"}));
}

TEST(KeyFilters, PersistAndTokenKeys) {
  EXPECT_FALSE(persist_key_filter("trade_token"));
  EXPECT_FALSE(persist_key_filter("trade_refresh_token"));
  EXPECT_TRUE(persist_key_filter("trade_token:lb"));
  EXPECT_TRUE(persist_key_filter("token"));

  // An empty session id leaves the key as it is, and so do the two shared token names; the match
  // is case-sensitive, so "Token" gets the suffix.
  struct Case {
    std::string_view session_id, key, expected;
  };
  for (const auto& c : std::vector<Case>{{"", "uid", "uid"},
                                         {"", "trade_token", "trade_token"},
                                         {"s1", "token", "token"},
                                         {"s1", "refresh_token", "refresh_token"},
                                         {"s1", "trade_token", "trade_token:s1"},
                                         {"s1", "Token", "Token:s1"}}) {
    EXPECT_EQ(token_key_filter(c.session_id, c.key), c.expected) << c.session_id << " " << c.key;
  }
}

}  // namespace
}  // namespace engine::api::session
