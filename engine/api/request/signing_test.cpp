#include "engine/api/request/signing.h"

#include <limits>

#include <gtest/gtest.h>

#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::api::request {
namespace {

namespace json = util::json;

json::Value parse(std::string_view text) { return *json::parse(text); }

// One walk gives the bytes, the enciphering and the canonical text that writing the body and then
// reading back what was written give.
void expect_walk_matches_write_then_reread(const json::Value& body, std::string_view ts) {
  auto expected = write_json_encrypting(body, ts);
  std::optional<std::string> canonical;
  if (!expected.enciphered) {
    canonical = canonical_body_text(body);
  } else if (auto reread = json::parse(expected.bytes)) {
    canonical = canonical_body_text(*reread);
  }
  auto got = write_signed_body(body, ts);
  EXPECT_EQ(got.bytes, expected.bytes);
  EXPECT_EQ(got.enciphered, expected.enciphered);
  EXPECT_EQ(got.canonical, canonical);
}

TEST(RequestSigning, TimestampText) {
  EXPECT_EQ(request_timestamp_text(1700000000, 5'007'000), "1700000000005.007");
  EXPECT_EQ(request_timestamp_text(1700000000, 0), "1700000000000.000");
  EXPECT_EQ(request_timestamp_text(1700000000, 123'456'789), "1700000000123.456");
  EXPECT_EQ(request_timestamp_text(0, 999'999'999), "0999.999");
  EXPECT_EQ(request_timestamp_text(18446744073709551615ULL, 1'000), "18446744073709551615000.001");
  EXPECT_EQ(request_timestamp_text(7, 40'000), "7000.040");
}

// The one-walk body writer gives what writing, reading back the enciphered bytes and walking the
// value again gives, down to the byte.
TEST(RequestSigning, OneWalkMatchesWriteThenReread) {
  const std::string_view ts = "1700000000123.456";
  std::vector<json::Value> bodies = {
      parse(R"({"b": 2, "a": {"y": [1, "x"], "x": true, "z": null}})"),
      parse(R"({"password": "p", "old_password": "q", "Password": "r", "passwords": ["s"], "user": {"password": 1}})"),
      parse(R"({"user": {"password": "deep", "n": [1, -2, 18446744073709551615]}, "e": "\"q\"\n\u0001"})"),
      parse(R"({"password": "p", "x": 1.5, "y": 1e300, "z": -0.0, "w": 2.0})"),
      parse(R"({"password": "p", "b": 1, "b": 2, "a": {"k": "v", "k": "w"}})"),
      parse(R"(["password", {"password": "p"}, [], {}])"),
      parse(R"("abc")"),
      parse(R"({"a": null, "b": [null, {}], "c": {}})"),
      parse(R"({"b[0]": "x", "b": ["y"], "a": "same", "a": "later"})"),
      // Keys alike in their first 8 bytes, shorter than 8, with a NUL byte, with bytes above 0x7f.
      parse(R"({"abcdefgh2": 1, "abcdefgh10": 2, "abcdefgh": 3, "abc\u0000d": 4, "abc": 5, "\u00e9t\u00e9": 6,)"
            R"( "zzz": 7, "abcdefgh\u0000": 8, "abcdefghij": {"k": [9, 10]}, "abcdefghi": 11})"),
      parse(R"({"password": "p", "abcdefgh2": 1, "abcdefgh10": 2, "\u00e9": 3, "e": 4, "abcdefghij": {"k": 5}})"),
      // Keys alike in their first 12 bytes or more, repeated, or longer only by NUL bytes.
      parse(R"({"transaction_type": 1, "transaction_id": "b", "transaction_id": "a", "transaction_": 4,)"
            R"( "transaction_\u0000": 5, "transaction_i": {"x": [6]}, "transaction_id\u0000": 7, "transaction_": 8})"),
      // Escapes at the start, the middle and the last byte of texts of 1 to 17 bytes.
      parse(R"({"\n": "\"", "k\t": "ab\\", "abcd\u001f": "\u0001bcdefg", "abcdefgh\"": "abcdefghijklmnop\n",)"
            R"( "\u00e9\u00e9\u00e9\u00e9": "abcdefg\\", "plain_key_17_byte": ["x\ny", "abcdefghijklmnopq"]})"),
  };
  json::Object odd;  // bytes that are not UTF-8 cannot be read back
  odd.push_back({"password", json::Value("p")});
  odd.push_back({"name", json::Value(std::string("\xff\xfe"))});
  bodies.emplace_back(std::move(odd));
  json::Object non_finite;
  non_finite.push_back({"n", json::Value(std::numeric_limits<double>::quiet_NaN())});
  non_finite.push_back({"i", json::Value(-std::numeric_limits<double>::infinity())});
  bodies.emplace_back(non_finite);
  non_finite.push_back({"password", json::Value("p")});
  bodies.emplace_back(std::move(non_finite));

  for (const auto& body : bodies) {
    SCOPED_TRACE(json::to_text(body));
    expect_walk_matches_write_then_reread(body, ts);
  }
}

// Walks reuse their thread's working room: a large body, then a small one, then one past the room
// a thread keeps, then the small one again each give what a fresh walk does.
TEST(RequestSigning, WalksInARowMatchWriteThenReread) {
  const std::string_view ts = "1700000000123.456";
  auto flat = [](std::size_t members, std::string_view nested_name) {
    json::Object o;
    for (std::size_t i = 0; i < members; ++i) o.push_back({"field_" + std::to_string(i), json::Value("v" + std::to_string(i * 7919))});
    json::Object inner;
    inner.push_back({"k", json::Value(std::int64_t{1})});
    o.push_back({std::string(nested_name), json::Value(std::move(inner))});
    return json::Value(std::move(o));
  };
  const json::Value bodies[] = {flat(400, "z"), parse(R"({"b": "x", "password": "p", "a": [1]})"), flat(5000, "a"),
                                parse(R"({"b": "x", "a": [1]})"), flat(3, "")};
  for (const auto& body : bodies) {
    auto expected = write_json_encrypting(body, ts);
    std::optional<std::string> canonical =
        expected.enciphered ? canonical_body_text(*json::parse(expected.bytes)) : canonical_body_text(body);
    auto got = write_signed_body(body, ts);
    EXPECT_EQ(got.bytes, expected.bytes);
    EXPECT_EQ(got.canonical, canonical);
  }
}

// Bodies for the walk's short-text path and its sort: names and texts of 15 to 17 bytes with an
// escape at their last byte, names that look like "password" or hold it at their last byte,
// texts whose string has more room than text, keys sharing a long start that tie past it or are
// that start themselves, and more leaves than the sort numbers.
TEST(RequestSigning, OneWalkMatchesWriteThenRereadForLongAndAlikeKeys) {
  const std::string_view ts = "1700000000123.456";
  auto check = [&](const json::Value& body) { expect_walk_matches_write_then_reread(body, ts); };
  json::Object edges;
  for (std::size_t size : {15, 16, 17}) {
    for (const char last : {'a', '"', '\\', '\n', '\x1f', '\x7f', '\xe9'}) {
      std::string text(size - 1, static_cast<char>('a' + size % 26));
      text += last;
      edges.push_back({text, json::Value(std::string(size, 'v'))});
      edges.push_back({std::string(size, 'k') + std::to_string(size), json::Value(text)});
    }
  }
  for (std::string_view name : {"password", "xxxxxxxxpassword", "xxxxxxxxxpassword", "pxxxwxxd", "passwor", "apassword_",
                                "pppppppppwwwwddd"})
    edges.push_back({std::string(name), json::Value("secret")});
  std::string roomy(100, 'r');  // a short text in a string with heap room
  roomy.resize(5);
  edges.push_back({"roomy", json::Value(roomy)});
  std::string roomy_name(100, 'n');
  roomy_name.resize(3);
  edges.push_back({roomy_name, json::Value("x")});
  check(json::Value(edges));

  json::Object alike;
  const std::string start = "a_long_common_start_";
  using namespace std::string_view_literals;
  for (std::string_view rest :
       {"abcdefX"sv, "abcdefY"sv, "abcdef"sv, "abcdefX"sv, "b"sv, ""sv, "abcdef\0"sv, "abcdeg"sv, "\xff"sv, "abcdefXY"sv})
    alike.push_back({start + std::string(rest), json::Value(std::string("v") + std::string(rest))});
  json::Object nested;
  nested.push_back({"abcdefX", json::Value(std::uint64_t{1})});
  nested.push_back({"abcdef", json::Value(std::int64_t{-2})});
  alike.push_back({start, json::Value(std::move(nested))});
  check(json::Value(alike));
  for (std::size_t copies = 0; copies < 8; ++copies) alike.push_back({start + "abcdefX", json::Value(std::to_string(copies))});
  check(json::Value(alike));  // more than a few leaves, with repeated keys among them
  json::Object password_too = alike;
  password_too.push_back({"password", json::Value("p")});
  check(json::Value(std::move(password_too)));

  // Leaves that come in runs already in key order (merged up to a number of runs, sorted past
  // it), with keys repeated across runs and runs of one leaf.
  for (std::size_t runs : {1, 2, 3, 7, 8, 9, 20}) {
    json::Object o;
    for (std::size_t r = 0; r < runs; ++r)
      for (std::size_t i = 0; i < (r % 3 == 2 ? 1 : 10); ++i)
        o.push_back({std::string(1, static_cast<char>('a' + i)) + std::to_string(r % 4),
                     json::Value(static_cast<std::uint64_t>(r * 100 + i))});
    check(json::Value(std::move(o)));
  }

  // A leaf's place counts to 16 bits in the sort: bodies around the most leaves it numbers.
  for (std::size_t leaves : {65'534, 65'535, 65'536}) {  // array elements, and one more leaf
    json::Array items;
    for (std::size_t i = 0; i < leaves; ++i) items.push_back(json::Value(static_cast<std::uint64_t>(leaves - i)));
    json::Object o;
    o.push_back({"z", json::Value("last")});
    o.push_back({"a", json::Value(std::move(items))});
    check(json::Value(std::move(o)));
  }
}

TEST(RequestSigning, PasswordNames) {
  const std::pair<std::string_view, bool> names[] = {
      {"password", true},  {"old_password", true}, {"passwords", true}, {"ppassword", true}, {"pass", false},
      {"Password", false}, {"passwor", false},      {"", false},         {"p_assword", false}, {"xxpasswordxx", true}};
  for (const auto& [name, expected] : names) EXPECT_EQ(is_password_key(name), expected) << name;
}

TEST(RequestSigning, CanonicalBodyText) {
  struct Case {
    std::string_view body;
    std::optional<std::string> canonical;
  } cases[] = {
      {R"({"b": 2, "a": {"y": [1, "x"], "x": true, "z": null}})", "a[x]=true&a[y][0]=1&a[y][1]=x&b=2"},
      {R"("abc")", "=abc"},
      {R"({"a": null, "b": [null, {}], "c": {}})", std::nullopt},
      {R"([3, "q"])", "[0]=3&[1]=q"},
      {R"({"k": 1.5, "s": "a=b&c", "e": ""})", "e=&k=1.5&s=a=b&c"},
      // Equal keys keep the walk's order (a stable sort).
      {R"({"d": 2, "d": 1})", "d=2&d=1"},
      // Keys compare by bytes: "a[" sorts after "aZ" (0x5b > 0x5a) but before "a_" .
      {R"({"a_": 1, "a": {"x": 2}, "aZ": 3})", "aZ=3&a[x]=2&a_=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_body_text(parse(c.body)), c.canonical) << c.body;
}

TEST(RequestSigning, StringToSignAndSignature) {
  // Without body and token.
  EXPECT_EQ(string_to_sign("get", "/v1/quote", "1700000000123.456", "", std::nullopt), "get|/v1/quote|1700000000123.456|token=");
  // Independent vectors, made with:
  //   printf '%s' '<string to sign>' | openssl dgst -sha256 -hmac 'test-secret' -binary | base64
  EXPECT_EQ(request_signature("test-secret", "get|/v1/quote|1700000000123.456|token="),
            "dNJ2E7hFDCGZ9GpHm/SOwMFeiS1T9HTwlkrJ9rYcT2o=");
  auto canonical = canonical_body_text(parse(R"({"b": 2, "a": {"y": [1, "x"], "x": true}})"));
  std::string text = string_to_sign("post", url_path_and_query("https://h.test/v1/order?b=2&a=1#frag"), "1700000000005.007",
                                    "tok", canonical);
  EXPECT_EQ(text, "post|/v1/order?b=2&a=1|1700000000005.007|token=tok|YVt4XT10cnVlJmFbeV1bMF09MSZhW3ldWzFdPXgmYj0y");
  EXPECT_EQ(request_signature("test-secret", text), "RpIDwRD0zvFO1uuYFM0YwBD5J3rxI/t953WB+klim1E=");
  EXPECT_EQ(request_signature("", text), "");
  // RFC 4231 test case 2.
  EXPECT_EQ(util::hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Signing the parts gives what signing the joined string to sign gives: bodies around the
// Base64 pieces' edges, no body, an empty body, no secret.
TEST(RequestSigning, SigningThePartsMatchesSigningTheString) {
  struct Case {
    std::string secret;
    std::optional<std::string> body;
  };
  std::vector<Case> cases = {{"test-secret", std::nullopt}, {"test-secret", ""}, {"", "a=1"}};
  for (std::size_t size : {1, 2, 3, 4, 3071, 3072, 3073, 3074, 6144, 10'000})
    cases.push_back({"k", std::string(size, static_cast<char>('a' + size % 26)) + "\xff"});
  // Every byte value, in bodies around the edges of the encoder's 24-byte blocks and 32-byte reads.
  for (std::size_t size : {23, 24, 31, 32, 33, 47, 48, 55, 56, 57, 80, 3100, 7001}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 151 + size) % 256);
    cases.push_back({"k", bytes});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body ? c.body->size() : 0);
    const std::string text = string_to_sign("post", "/v1/order?x=1", "1700000000005.007", "tok", c.body);
    EXPECT_EQ(sign_request(c.secret, "post", "/v1/order?x=1", "1700000000005.007", "tok", c.body), request_signature(c.secret, text));
  }
  // A key made ready once signs like the library's own HMAC under that key, whatever its length
  // around the hash's 64-byte block (longer keys are hashed first), and again for a second text.
  for (std::size_t size : {1, 32, 63, 64, 65, 131}) {
    const std::string secret(size, static_cast<char>('0' + size % 10));
    const SigningKey key(secret);
    for (const std::optional<std::string>& body : {std::optional<std::string>(), std::optional<std::string>("a=1&b=2")}) {
      SCOPED_TRACE(size);
      const std::string text = string_to_sign("get", "/v1/quote", "1700000000123.456", "tok", body);
      EXPECT_EQ(sign_request(key, "get", "/v1/quote", "1700000000123.456", "tok", body),
                util::base64_encode(hmac_sha256(secret, text)));
    }
  }
  EXPECT_TRUE(SigningKey("").empty());
  EXPECT_EQ(sign_request(SigningKey(""), "get", "/", "1", "", std::nullopt), "");
  // The independent vector of the test above, through the parts.
  auto canonical = canonical_body_text(parse(R"({"b": 2, "a": {"y": [1, "x"], "x": true}})"));
  EXPECT_EQ(sign_request("test-secret", "post", "/v1/order?b=2&a=1", "1700000000005.007", "tok", canonical),
            "RpIDwRD0zvFO1uuYFM0YwBD5J3rxI/t953WB+klim1E=");
}

TEST(RequestSigning, PathText) {
  EXPECT_EQ(url_path_and_query("https://h.test:8443/v1/x?b=2&a=1"), "/v1/x?b=2&a=1");
  EXPECT_EQ(url_path_and_query("https://h.test"), "/");
  // The host ends at the first "/", "?" or "#", whichever comes first.
  EXPECT_EQ(url_path_and_query("https://h.test?next=/v1/x"), "/?next=/v1/x");
  EXPECT_EQ(url_path_and_query("https://h.test#/v1/x"), "/");
  EXPECT_EQ(url_path_and_query("/v1/x?b=2"), "/v1/x?b=2");
  EXPECT_EQ(url_path("https://h.test/v1/x?b=2#f"), "/v1/x");
  EXPECT_EQ(strip_prefix("/api/api/v1/x", std::string("/api")), "/v1/x");
  EXPECT_EQ(strip_prefix("/api/v1/x", std::nullopt), "/api/v1/x");
  EXPECT_EQ(strip_prefix("/v1/api/x", std::string("/api")), "/v1/api/x");
}

TEST(RequestSigning, PasswordFieldsAreEnciphered) {
  auto body = parse(R"({"password":"p","old_password":"q","Password":"r","passwords":["s"],"user":{"password":1}})");
  auto written = write_json_encrypting(body, "1700000000005.007");
  ASSERT_TRUE(written.enciphered);
  // Vector made with: K=$(printf '%s' 1700000000005.007 | md5sum | cut -c1-32);
  //   printf p | openssl enc -aes-256-cbc -K <hex of K> -iv <hex of K's first 16 characters> | base64
  const std::string p = "v/FuIA0URNxGKSC3Q3s8zg==";
  auto out = parse(written.bytes);
  EXPECT_EQ(out.find("password")->as_string(), p);
  EXPECT_EQ(out.find("old_password")->as_string(), encipher_password("q", "1700000000005.007"));
  EXPECT_EQ(out.find("Password")->as_string(), "r");
  EXPECT_EQ(*out.find("passwords"), parse(R"(["s"])"));
  EXPECT_EQ(*out.find("user"), parse(R"({"password":1})"));
  // Another timestamp, another ciphertext.
  EXPECT_NE(parse(write_json_encrypting(body, "1700000000005.008").bytes).find("password")->as_string(), p);
  auto plain = write_json_encrypting(parse(R"({"a":[1,"x"],"b":null})"), "t");
  EXPECT_FALSE(plain.enciphered);
  EXPECT_EQ(plain.bytes, R"({"a":[1,"x"],"b":null})");
}

TEST(RequestSigning, TradeKeysAndRoutes) {
  EXPECT_EQ(trade_key("trade_token", ""), "trade_token");
  EXPECT_EQ(trade_key("trade_token", "lb"), "trade_token:lb");
  EXPECT_TRUE(is_login_route("/v2/auth/password_login"));
  EXPECT_FALSE(is_login_route("/v2/auth/password_login/"));
  EXPECT_TRUE(is_trade_login_route("/member/trade/refresh_token"));
  EXPECT_FALSE(is_trade_login_route("/Member/trade/auth"));
}

TEST(RequestSigning, TokenAccountChannel) {
  auto jwt = [](std::string_view payload) { return "h." + util::base64url_encode(payload) + ".sig"; };
  EXPECT_EQ(token_account_channel(jwt(R"({"account_channel":"lb_hk","x":1})")), "lb_hk");
  EXPECT_EQ(token_account_channel(jwt(R"(["lb_us"])")), "lb_us");
  EXPECT_EQ(token_account_channel(jwt("[]")), std::nullopt);
  EXPECT_EQ(token_account_channel(jwt(R"({"x":1})")), std::nullopt);
  EXPECT_EQ(token_account_channel("no-segments"), std::nullopt);
  EXPECT_EQ(token_account_channel("h.not*base64.s"), std::nullopt);
  // A padded segment is not base64url.
  EXPECT_EQ(token_account_channel("h." + util::base64_encode(R"({"account_channel":"a"})") + ".s"), std::nullopt);
}

TEST(RequestSigning, HeaderValueClasses) {
  EXPECT_TRUE(visible_ascii("Bearer a\tb"));
  EXPECT_FALSE(visible_ascii("caf\xc3\xa9"));
  EXPECT_TRUE(valid_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(valid_header_value("a\nb"));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace engine::api::request
