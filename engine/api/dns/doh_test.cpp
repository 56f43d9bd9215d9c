/*
 * Exercises the DNS over HTTPS client from the inside out: signing and laying out a query,
 * splitting the credentials, reading and reducing reply bodies, then whole lookups against the
 * fixture's `doh_` server. Expected keys are hashed from strings written out by hand, not taken
 * from `doh_query_key`, so a change in the order of the signed parts makes the tests fail. The
 * lookup tests register a reply first, run the coroutine to its end, and then inspect the result
 * and the recorded request.
 */
#include "engine/api/dns/doh.h"

#include <gtest/gtest.h>

#include "engine/api/dns/test_support_impl.h"
#include "testing/test_ca.h"

namespace engine::api::dns {
namespace {

using namespace testing;

std::string independent_sha256_hex(std::string_view text) {
  auto d = mc::testing::sha256(text.data(), text.size());
  return mc::testing::to_hex(d.data(), d.size());
}

// The signed text joins its parts without separators, in the order account id, secret, time stamp,
// host, access key id; the target lists its parameters in a different order. Both orders are
// pinned here.
TEST(DohQuery, KeyAndTargetForFixedCredentialsAndTime) {
  ResolverData data{"10086", "ak-test-01", "s3cr3t-signing"};
  std::string key = independent_sha256_hex("10086s3cr3t-signing1700000000api.example.testak-test-01");
  EXPECT_EQ(doh_query_key(data, 1700000000, "api.example.test"), key);
  EXPECT_EQ(doh_query_target(data, 1700000000, "api.example.test"),
            "/resolve?uid=10086&ak=ak-test-01&key=" + key + "&ts=1700000000&name=api.example.test");
  // A clock before 1970 signs and sends ts 0; the name is form-encoded and comes last.
  std::string key0 = independent_sha256_hex("10086s3cr3t-signing0a b&cak-test-01");
  // The key covers the raw name "a b&c", while the target carries "a+b%26c"; hashing the encoded
  // form would give a different key.
  EXPECT_EQ(doh_query_target(data, 0, "a b&c"), "/resolve?uid=10086&ak=ak-test-01&key=" + key0 + "&ts=0&name=a+b%26c");
}

TEST(DohQuery, BuildCredentialsDecipherToThreeParts) {
  const ResolverData& data = load_resolver_data();
  EXPECT_EQ(data.account_id, "300001");
  EXPECT_EQ(data.access_key_id, "tk-doh-access-key-0001");
  EXPECT_FALSE(data.signing_secret.empty());
  EXPECT_FALSE(parse_resolver_data("a:b").has_value());
  // A trailing colon opens a fourth, empty part, so this is refused like "a:b:c:d". An empty part
  // between two colons still counts, which is why "a::c" passes below.
  EXPECT_FALSE(parse_resolver_data("a:b:c:").has_value());
  EXPECT_FALSE(parse_resolver_data("a:b:c:d").has_value());
  auto three = parse_resolver_data("a::c");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->access_key_id, "");
}

TEST(DohAnswerReading, Replies) {
  struct Case {
    std::string body;
    bool ok;
    std::uint32_t ttl;
    std::vector<std::string> addresses;
  };
  // A record's type decides whether it counts, and its text whether it yields an address. The type
  // 5 record with TTL 300 is passed over, so 60 comes from the type 1 record; "not-an-address"
  // still supplies TTL 30 though its text is dropped. Numbers must be plain integers that fit
  // their field: 257 exceeds 8 bits, 4294967296 is 2^32, and 1.0 and 1e2 are refused despite their
  // whole values.
  const std::vector<Case> cases = {
      {R"({"Answer":[]})", true, 60, {}},
      {R"({"Status":0})", false, 0, {}},
      {R"({"Answer":{}})", false, 0, {}},
      {R"({"Answer":[],"Answer":[]})", false, 0, {}},
      {R"({"Answer":[{"name":"x","TTL":300,"type":5,"data":"y.test."},{"TTL":60,"type":1,"data":"192.0.2.1"}]})", true, 60, {"192.0.2.1"}},
      {R"({"Answer":[{"TTL":30,"type":1,"data":"not-an-address"},{"TTL":90,"type":28,"data":"2001:db8::1"}]})", true, 30, {"2001:db8::1"}},
      {R"({"Answer":[{"TTL":5,"type":1,"data":"2001:db8::2"},{"TTL":6,"type":1,"data":"198.51.100.7"}]})", true, 5, {"2001:db8::2", "198.51.100.7"}},
      {R"({"Answer":[{"TTL":5,"type":257,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":-1,"type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":1.0,"type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":1e2,"type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":4294967296,"type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":1,"type":1}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":1,"TTL":2,"type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":"1","type":1,"data":"1.2.3.4"}]})", false, 0, {}},
      {R"({"Answer":[{"TTL":1,"type":1,"data":"[::1]"}]})", true, 1, {}},
      {"not json", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto records = read_doh_answer(c.body);
    // `error()` may only be called when there is no value, hence the conditional in the message.
    ASSERT_EQ(records.has_value(), c.ok) << (records ? "" : records.error());
    if (!records) continue;
    DohAnswer answer = reduce_doh_records(*records);
    EXPECT_EQ(answer.ttl, c.ttl);
    std::vector<std::string> got;
    for (const auto& a : answer.addresses) {
      EXPECT_EQ(a.port, 0);
      got.push_back(a.ip_text());
    }
    EXPECT_EQ(got, c.addresses);
  }
}

class DohLookupTest : public DohFixture {};

TEST_F(DohLookupTest, SendsTheSignedQueryAndReadsTheAnswer) {
  doh_.on("/resolve", mc::testing::HttpReply::json(doh_json(R"({"TTL":120,"type":1,"data":"93.184.216.34"})")));
  auto answer = run(doh_lookup("api.example.test"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->ttl, 120u);
  ASSERT_EQ(answer->addresses.size(), 1u);
  EXPECT_EQ(answer->addresses[0].to_string(), "93.184.216.34:0");
  auto req = doh_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // Comparing the whole target works only because the fixture's time stamp is fixed at 1700000000.
  EXPECT_EQ(req.target, doh_query_target(test_credentials(), 1700000000, "api.example.test"));
  EXPECT_TRUE(logs_.contains("sending DoH for api.example.test"));
}

TEST_F(DohLookupTest, ErrorStatusAndBadBodiesFail) {
  // The replies are used up one per request, so the second lookup of the same host must reach the
  // server again: a failed lookup may not be remembered.
  doh_.on("/resolve", mc::testing::in_turn({mc::testing::HttpReply::text("busy", 503),
                                            mc::testing::HttpReply::json(R"({"Status":3})")}));
  auto first = run(doh_lookup("a.test"));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("503"), std::string::npos) << first.error();
  auto second = run(doh_lookup("a.test"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("missing field `Answer`"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace engine::api::dns
