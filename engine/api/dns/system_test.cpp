/*
 * Checks the system resolver in layers: first the address filter and the error mapping as plain
 * functions, then system_resolve with the fake lookup in place of getaddrinfo. The later tests
 * cover what is filtered, what reaches the cache and how a thrown, missing or late answer is
 * reported. The timeout test runs on the controlled clock, so the 500 ms limit can be checked to
 * the millisecond.
 */
#include "engine/api/dns/system.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include "engine/api/dns/test_support_impl.h"
#include "engine/runtime/clock.h"

namespace engine::api::dns {
namespace {

using namespace testing;

TEST(UsableAddress, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0.0", false},         {"0.1.2.3", true},          {"127.0.0.1", false},     {"127.255.0.9", false},
      {"224.0.0.1", false},       {"239.255.255.255", false}, {"240.0.0.1", true},      {"255.255.255.255", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},      {"172.31.255.1", false},  {"172.32.0.1", true},
      {"172.15.0.1", true},       {"192.168.1.1", false},     {"169.254.3.4", false},   {"192.0.2.1", false},
      {"198.51.100.1", false},    {"203.0.113.9", false},     {"100.64.0.1", true},     {"198.18.0.1", true},
      {"93.184.216.34", true},    {"::", false},              {"::1", false},           {"ff02::1", false},
      {"fe80::1", true},          {"fc00::1", true},          {"2001:db8::1", true},    {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},  {"::2", true},
  };
  for (const auto& [text, usable] : cases) EXPECT_EQ(is_usable_address(addr(text)), usable) << text;
}

TEST(SystemLookupErrors, CodesMapToKinds) {
  // 12345 stands for a code the switch does not know and must come out as IO with its number kept.
  const std::vector<std::pair<int, std::string_view>> cases = {
      {EAI_AGAIN, "Again"},   {EAI_BADFLAGS, "Badflags"}, {EAI_FAIL, "Fail"},       {EAI_FAMILY, "Family"},
      {EAI_MEMORY, "Memory"}, {EAI_NONAME, "NoName"},     {EAI_SERVICE, "Service"}, {EAI_SOCKTYPE, "Socktype"},
      {EAI_SYSTEM, "System"}, {12345, "IO"},
#ifdef EAI_NODATA
      {EAI_NODATA, "NoData"},
#endif
  };
  for (const auto& [code, kind] : cases) {
    // The same errno goes in with every code, but its text may appear only for EAI_SYSTEM; the
    // others must ignore it.
    SystemLookupError e = lookup_error_from_code(code, ECONNREFUSED);
    EXPECT_EQ(lookup_error_kind_name(e.kind), kind) << code;
    EXPECT_EQ(e.code, code);
    if (code == EAI_SYSTEM)
      EXPECT_EQ(e.inner_message, std::generic_category().message(ECONNREFUSED));
    else
      EXPECT_EQ(e.inner_message, std::string("failed to lookup address information: ") + gai_strerror(code));
  }
  // Pins the whole diagnostic text. The code and message are taken from the platform, since both
  // differ between systems.
  SystemLookupError e = lookup_error_from_code(EAI_NONAME, 0);
  EXPECT_EQ(e.diagnostic(), fmt::format("SystemLookupError {{ kind: NoName, code: {}, inner: Custom {{ kind: Other, "
                                        "error: \"failed to lookup address information: {}\" }} }}",
                                        EAI_NONAME, gai_strerror(EAI_NONAME)));
}

TEST(SystemLookupErrors, NulByteFailsWithoutASystemCall) {
  // The explicit length of 3 keeps the NUL and the "b"; without it the string would end up as just
  // "a".
  auto r = getaddrinfo_blocking(std::string("a\0b", 3), AddressFamily::Inet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SystemLookupError{LookupErrorKind::IO, 0, "InvalidInput", "data provided contains a nul byte"}));
}

class SystemResolveTest : public DohFixture {};

TEST_F(SystemResolveTest, FiltersCachesAndKeepsOrder) {
  // Four addresses go in and two come out: the private and the loopback one are dropped, while the
  // repeated public one stays, since duplicates are not merged.
  system_.answer("mixed.test", AddressFamily::Inet,
                 AddressList{addr("10.1.2.3"), addr("93.184.216.34"), addr("127.0.0.1"), addr("93.184.216.34")});
  SocketAddress link_local = addr("fe80::1");
  // A link-local address is only meaningful together with its interface, so the scope id has to
  // survive the filter's copy.
  link_local.scope_id = 3;
  system_.answer("mixed.test", AddressFamily::Inet6, AddressList{link_local, addr("::1")});
  system_.answer("private.test", AddressFamily::Inet, AddressList{addr("10.1.2.3")});

  auto v4 = run(system_resolve("mixed.test", AddressFamily::Inet));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (AddressList{addr("93.184.216.34"), addr("93.184.216.34")}));
  EXPECT_EQ(dns_cache_get("mixed.test"), *v4);

  auto v6 = run(system_resolve("mixed.test", AddressFamily::Inet6));
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].scope_id, 3u);
  EXPECT_EQ(dns_cache_get("mixed.test"), *v6);  // replaces the entry whatever family it held

  auto none = run(system_resolve("private.test", AddressFamily::Inet));
  ASSERT_FALSE(none);
  // The lookup itself succeeded, but with nothing usable left the result is the general "no
  // answer" error.
  EXPECT_EQ(none.error(), lookup_success_without_answer());
  EXPECT_TRUE(dns_cache_get("private.test").empty());

  auto missing = run(system_resolve("missing.test", AddressFamily::Inet));
  ASSERT_FALSE(missing);
  // Here the lookup failed by itself, and its own error kind is passed through unchanged.
  EXPECT_EQ(missing.error().kind, LookupErrorKind::NoName);
}

TEST_F(SystemResolveTest, AFailedLookupTaskIsNoAnswer) {
  // Throws on the blocking pool; the exception comes out at the co_await in system_resolve and is
  // turned into an error there.
  set_system_lookup_for_tests([](const std::string&, AddressFamily) -> std::expected<AddressList, SystemLookupError> {
    throw std::runtime_error("lookup task broke");
  });
  auto r = run(system_resolve("broken.test", AddressFamily::Inet6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lookup_success_without_answer());
  // Unlike a timeout, a broken lookup task leaves no log line.
  EXPECT_TRUE(logs_.events().empty());
}

TEST_F(SystemResolveTest, AnswerAfter500MsIsDroppedOnVirtualTime) {
  runtime::ClockControl clock;
  system_.answer("slow.test", AddressFamily::Inet, AddressList{addr("93.184.216.34")});
  system_.hold("slow.test");
  // Counted before the start, so that one more than this means the race's own timer and not one
  // that was armed already.
  const std::size_t timers = runtime::armed_timers();
  auto pending = start(system_resolve("slow.test", AddressFamily::Inet));
  ASSERT_TRUE(system_.wait_for_calls(1));
  ASSERT_TRUE(runtime::wait_for_armed_timers(timers + 1));  // the race's timer
  clock.advance(499ms);
  // At 499 ms the race must still be open. The 50 ms of real time give a wrong early finish the
  // chance to show.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // This reaches exactly 500 ms, and the limit applies from that point on.
  clock.advance(1ms);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lookup_success_without_answer());
  EXPECT_TRUE(logs_.contains("getaddrinfo timeout: slow.test Inet"));
  system_.release();  // the late answer arrives now and is neither returned nor cached
  // Real time for the released thread to deliver its late answer, so that the empty cache below
  // proves something.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dns_cache_get("slow.test").empty());
}

}  // namespace
}  // namespace engine::api::dns
