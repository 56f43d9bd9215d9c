/*
 * Checks which source answers a host name, and in what order: the fixed answers, a fresh cache
 * entry, DNS over HTTPS, the system lookups and at last a stale entry. The fixture clears the
 * cache and installs both fakes before each test, so their request and call counts show exactly
 * who was asked. Most tests run resolve_host directly; the concurrent ones start resolve twice,
 * because there two callers must share one run. Where an expiry or a deadline has to pass, a
 * ClockControl moves the engine clock instead of the test waiting for it.
 */
#include "engine/api/dns/resolve.h"

#include <gtest/gtest.h>

#include "engine/api/dns/test_support_impl.h"
#include "engine/runtime/clock.h"

namespace engine::api::dns {
namespace {

using namespace testing;
using mc::testing::HttpReply;

class ResolveTest : public DohFixture {
 protected:
  // Keeps only the events of log_target, in the order logged, so tests can count lines exactly
  // even when other parts of the engine log in between.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.events())
      if (e.target == log_target) out.push_back(e.message);
    return out;
  }
};

TEST_F(ResolveTest, FixedAnswersNeedNoQuery) {
  EXPECT_EQ(run(resolve_host("localhost")), ResolveOutcome(AddressList{addr("127.0.0.1")}));
  EXPECT_EQ(run(resolve_host("127.0.0.1")), ResolveOutcome(AddressList{addr("127.0.0.1")}));
  EXPECT_EQ(run(resolve_host("::1")), ResolveOutcome(AddressList{addr("::1")}));
  EXPECT_EQ(doh_.request_count(), 0u);
  // A fixed answer must not leave a cache entry behind either.
  EXPECT_TRUE(dns_cache_get("localhost").empty());
  EXPECT_TRUE(dns_cache_get("::1").empty());

  // Only the exact texts are fixed answers; these are names and go on to DNS over HTTPS.
  doh_.on("/resolve", HttpReply::json(doh_json(R"({"TTL":60,"type":1,"data":"93.184.216.34"})")));
  for (std::string host : {"LOCALHOST", "localhost.", "[::1]"}) {
    auto r = run(resolve_host(host));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(*r, AddressList{addr("93.184.216.34")});
  }
  // One query per spelling: none of the three is answered from an entry that another one stored.
  EXPECT_EQ(doh_.request_count(), 3u);
}

TEST_F(ResolveTest, OrderOfSourcesAndTheirLogLines) {
  // The HTTP error ends the DNS over HTTPS step, which pushes the resolution on to the system
  // resolver.
  doh_.on("/resolve", HttpReply::text("down", 500));
  // Only IPv6 is scripted. The fake answers the IPv4 lookup with EAI_NONAME, which is the error
  // expected in the third log line.
  system_.answer("order.test", AddressFamily::Inet6, AddressList{addr("2001:db8::5")});
  auto r = run(resolve_host("order.test"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, AddressList{addr("2001:db8::5")});
  auto lines = messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sending DoH for order.test");
  EXPECT_TRUE(lines[1].starts_with("fail to doh order.test: HTTP status 500")) << lines[1];
  EXPECT_EQ(lines[2], "fail to resolve ipv4 order.test: " + lookup_error_from_code(EAI_NONAME, 0).diagnostic());
  // One call per family: IPv4 failed, then IPv6 answered.
  EXPECT_EQ(system_.calls(), 2);

  // The system answer is fresh for 15 s: the next resolution asks nobody.
  logs_.clear();
  EXPECT_EQ(run(resolve_host("order.test")), ResolveOutcome(AddressList{addr("2001:db8::5")}));
  EXPECT_EQ(doh_.request_count(), 1u);
  EXPECT_EQ(system_.calls(), 2);
  EXPECT_TRUE(messages().empty());
}

TEST_F(ResolveTest, FreshEntriesAreShuffledCopies) {
  AddressList stored{addr("93.184.216.1"), addr("93.184.216.2"), addr("93.184.216.3"), addr("93.184.216.4")};
  dns_cache_put("many.test", 60, stored);
  std::set<std::string> orders;
  // Four addresses have 24 orders, so 40 even shuffles that all agree are practically impossible,
  // and the check for more than one order does not fail by chance.
  for (int i = 0; i < 40; ++i) {
    auto r = run(resolve_host("many.test"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::is_permutation(r->begin(), r->end(), stored.begin(), stored.end()));
    orders.insert(format_address_list(*r));
  }
  EXPECT_GT(orders.size(), 1u);
  // The entry still has its stored order, so the shuffling was done on a copy.
  EXPECT_EQ(dns_cache_get("many.test"), stored);
  EXPECT_EQ(doh_.request_count(), 0u);
}

TEST_F(ResolveTest, TtlZeroIsStaleAtOnceAndServesAsLastResort) {
  runtime::ClockControl clock(runtime::ClockControl::Mode::running);
  // The first query gets the two addresses and the later ones get the 502. No system answer is
  // scripted for this host, so after the first round every source fails.
  doh_.on("/resolve", mc::testing::in_turn({HttpReply::json(doh_json(R"({"TTL":0,"type":1,"data":"93.184.216.34"},
                                                                       {"TTL":0,"type":1,"data":"93.184.216.35"})")),
                                            HttpReply::text("down", 502)}));
  auto first = run(resolve_host("zero.test"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AddressList{addr("93.184.216.34"), addr("93.184.216.35")}));  // answer order
  EXPECT_EQ(doh_.request_count(), 1u);

  // Stale at once: the next resolution queries again; everything fails, so the stored list is
  // returned in its stored order.
  for (int i = 0; i < 5; ++i) {
    auto again = run(resolve_host("zero.test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (AddressList{addr("93.184.216.34"), addr("93.184.216.35")}));
  }
  // One query from the first resolution and one from each of the five repeats: 1 + 5 = 6.
  EXPECT_EQ(doh_.request_count(), 6u);
}

TEST_F(ResolveTest, EmptyAnswerIsCachedAndEndsLaterResolutions) {
  runtime::ClockControl clock(runtime::ClockControl::Mode::running);
  // The only record is an alias (type 5, CNAME) and holds no address, so the query succeeds with
  // an empty list.
  doh_.on("/resolve", HttpReply::json(doh_json(R"({"TTL":300,"type":5,"data":"alias.test."})")));
  system_.answer("empty.test", AddressFamily::Inet, AddressList{addr("10.1.2.3")});
  auto r = run(resolve_host("empty.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "dns error");
  EXPECT_TRUE(logs_.contains("empty DoH for empty.test"));
  EXPECT_EQ(system_.calls(), 2);

  // The empty entry is fresh for 60 s: resolutions end at the cache with an empty list.
  auto cached = run(resolve_host("empty.test"));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->empty());
  EXPECT_EQ(doh_.request_count(), 1u);

  // Exactly 60 s is already stale. The record's own TTL of 300 does not lengthen the life of an
  // empty entry.
  clock.advance(std::chrono::seconds(60));
  system_.answer("empty.test", AddressFamily::Inet, AddressList{addr("93.184.216.34")});
  EXPECT_EQ(run(resolve_host("empty.test")), ResolveOutcome(AddressList{addr("93.184.216.34")}));
  EXPECT_EQ(doh_.request_count(), 2u);
  // The system answer replaced the entry for 15 s.
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(run(resolve_host("empty.test")), ResolveOutcome(AddressList{addr("93.184.216.34")}));
  EXPECT_EQ(doh_.request_count(), 2u);
}

TEST_F(ResolveTest, ConcurrentResolutionsShareOneQuery) {
  // The gate holds back the response head, which keeps the first query in flight until the second
  // caller has joined it.
  mc::testing::Gate gate;
  doh_.on("/resolve", HttpReply{.headers = {{"Content-Type", "application/json"}},
                                .body = doh_json(R"({"TTL":60,"type":1,"data":"93.184.216.1"},
                                                    {"TTL":60,"type":1,"data":"93.184.216.2"})"),
                                .hold_head = gate});
  auto a = start(resolve("shared.test"));
  auto b = start(resolve("shared.test"));
  ASSERT_TRUE(doh_.wait_for_requests(1));
  // The second caller joins the first run before the answer is let through.
  for (int i = 0; i < 2000 && !logs_.contains("deduplicated: shared.test"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs_.contains("deduplicated: shared.test"));
  gate.open();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(*ra, (AddressList{addr("93.184.216.1"), addr("93.184.216.2")}));
  EXPECT_EQ(doh_.request_count(), 1u);
}

TEST_F(ResolveTest, ARunLongerThanThreeSecondsFailsEveryCaller) {
  runtime::ClockControl clock;
  // The fixture's 20 s limit would outlast the whole run. With 500 ms the DNS over HTTPS step ends
  // first and the system lookup gets its turn.
  set_doh_time_limit(std::chrono::milliseconds(500));
  mc::testing::Gate gate;
  doh_.on("/resolve", HttpReply{.body = doh_json(""), .hold_head = gate});
  system_.hold("slow.test");
  auto a = start(resolve("slow.test"));
  auto b = start(resolve("slow.test"));
  ASSERT_TRUE(doh_.wait_for_requests(1));
  for (int i = 0; i < 2000 && !logs_.contains("deduplicated: slow.test"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs_.contains("deduplicated: slow.test"));
  clock.advance(std::chrono::milliseconds(600));  // DNS over HTTPS gives up; the system lookup hangs
  // The lookup runs inside its time limit, whose deadline is set before the lookup starts: once
  // the call is seen, moving the clock reaches it.
  ASSERT_TRUE(system_.wait_for_calls(1));
  // 600 + 2400 = 3000 ms on the engine clock, which is the limit of the whole run.
  clock.advance(std::chrono::milliseconds(2400));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  // Both callers get the error of the shared run, not the plain "dns error" of a resolution in
  // which every source failed.
  EXPECT_EQ(a.get(), ResolveOutcome(std::unexpect, "dedup dns error"));
  EXPECT_EQ(b.get(), ResolveOutcome(std::unexpect, "dedup dns error"));
  // Lets the held response and the blocked lookup thread finish before the fixture is torn down.
  gate.open();
  system_.release();
}

TEST_F(ResolveTest, TransportResolverHandsOutNumericTexts) {
  dns_cache_put("texts.test", 60, AddressList{addr("2001:db8::7")});
  // The resolver given to the transport returns texts, not SocketAddress values. The fresh cache
  // entry answers here, so no server or system lookup has to be scripted.
  auto resolver = make_dns_resolver();
  auto r = run(resolver("texts.test"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"2001:db8::7"});
}

}  // namespace
}  // namespace engine::api::dns
