#include "engine/helper/tls/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::helper::tls {
namespace {

// Text (and the base it is resolved against, for a redirect's location) -> the parts the origin
// and redirect rules read, or a refusal.
TEST(HopUrlTest, ParsesTextIntoPartsOrRefuses) {
  struct Case {
    const char* text;
    const char* base;  // null: an absolute URL
    const char* scheme;  // null: refused
    const char* host;
    std::uint16_t port;
    const char* origin;
  };
  const std::vector<Case> cases = {
      {"https://api.example.test/v1/q?a=1", nullptr, "https", "api.example.test", 443, "https://api.example.test:443"},
      {"http://api.example.test/v1", nullptr, "http", "api.example.test", 80, "http://api.example.test:80"},
      {"HTTPS://API.Example.TEST:8443/x", nullptr, "https", nullptr, 8443, "https://api.example.test:8443"},
      {"http://127.0.0.1:9/x", nullptr, "http", "127.0.0.1", 9, "http://127.0.0.1:9"},
      {"https://[::1]:4443/x", nullptr, "https", "[::1]", 4443, "https://[::1]:4443"},
      {"ftp://files.example.test/a", nullptr, "ftp", "files.example.test", 21, "ftp://files.example.test:21"},
      // Locations: relative to the hop that answered, absolute, or scheme-relative.
      {"/v2/next?b=2", "https://api.example.test:8443/v1/q?a=1", "https", "api.example.test", 8443, "https://api.example.test:8443"},
      {"other", "http://h.example.test/dir/page", "http", "h.example.test", 80, "http://h.example.test:80"},
      {"//cdn.example.test/x", "https://api.example.test/v1", "https", "cdn.example.test", 443, "https://cdn.example.test:443"},
      {"http://elsewhere.test/", "https://api.example.test/v1", "http", "elsewhere.test", 80, "http://elsewhere.test:80"},
      // Refused.
      {"", nullptr, nullptr, nullptr, 0, nullptr},
      {"not a url", nullptr, nullptr, nullptr, 0, nullptr},
      {"/relative/without/base", nullptr, nullptr, nullptr, 0, nullptr},
      {"https://exa mple.test/", nullptr, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + (c.base ? c.base : "(none)"));
    std::string base = c.base ? c.base : "";
    auto parsed = parse_hop_url(c.text, c.base ? &base : nullptr);
    if (!c.scheme) {
      ASSERT_FALSE(parsed) << parsed->text;
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    if (c.host) {
      EXPECT_EQ(parsed->host, c.host);
    }
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->origin(), c.origin);
  }
}

// A URL of an origin parsed before skips the parser when its rest is plain; whatever the URL, the
// result is the parser's own. Each case is parsed twice (the first call learns its origin), over
// more origins than are kept, so both the learning and the eviction are crossed.
TEST(HopUrlTest, KnownOriginsGiveWhatTheParserGives) {
  const std::vector<std::string> urls = {
      "https://api.example.test/v1/q?a=1&b=x%2Fy",
      "https://api.example.test:8443/v1/a.b/c?d=.e&f=../g",
      "http://127.0.0.1:9/x",
      "https://[::1]:4443/x/y",
      "https://api.example.test:443/x",
      "HTTPS://api.example.test/x",
      "https://API.Example.TEST/x",
      "https://api.example.test/a/../b",
      "https://api.example.test/a/./b",
      "https://api.example.test/a/..",
      "https://api.example.test/a/%2E%2E/b",
      "https://api.example.test/a%2fb",
      "https://api.example.test/x#frag",
      "https://user:pw@api.example.test/x?t=1",
      "https://api.example.test//double//slash/",
      "https://api.example.test/?",
      "https://api.example.test/x?",
      "https://api.example.test/x??a",
      "https://api.example.test/x?a=1&",
      "https://api.example.test/x?y=1.2&z=~a,b+c",
      "https://api.example.test:99999/x",
      "https:///x",
      "https://exa mple.test/",
      "https://api.example.test/a b",
      "http://h1.example.test/a", "http://h2.example.test/a", "http://h3.example.test/a",
      "http://h4.example.test/a", "http://h5.example.test/a",
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& url : urls) {
      SCOPED_TRACE(url + " pass " + std::to_string(pass));
      auto full = parse_hop_url_fully(url);
      for (int i = 0; i < 2; ++i) {
        auto quick = parse_hop_url(url);
        ASSERT_EQ(quick.has_value(), full.has_value());
        if (!full) {
          EXPECT_EQ(quick.error(), full.error());
          continue;
        }
        EXPECT_EQ(quick->text, full->text);
        EXPECT_EQ(quick->scheme, full->scheme);
        EXPECT_EQ(quick->host, full->host);
        EXPECT_EQ(quick->port, full->port);
      }
    }
  }
}

TEST(HopUrlTest, RefusesEmbeddedNulAndNamesNoQueryInWhatItShows) {
  std::string with_nul("https://api.example.test/a\0b", 29);
  auto refused = parse_hop_url(with_nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "malformed URL");

  auto parsed = parse_hop_url("https://user:secret@api.example.test/v1/q?token=SECRET#frag");
  ASSERT_TRUE(parsed) << parsed.error();
  std::string shown = parsed->without_query();
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("api.example.test/v1/q"), std::string::npos) << shown;
}

TEST(HopUrlTest, TellsIpLiteralsAndWebSchemes) {
  struct Case {
    const char* host;
    bool literal;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"[::1]", true},
                                         {"[2001:db8::1]", true},
                                         {"api.example.test", false},
                                         {"localhost", false},
                                         {"127.0.0", false},
                                         {"256.1.1.1", false},
                                         {"1.2.3.4.example.test", false},
                                         {"255.255.255.255", true},
                                         {"255.255.255.2555", false},
                                         {"0255.255.255.255", false}}) {
    EXPECT_EQ(is_ip_literal(c.host), c.literal) << c.host;
  }
  EXPECT_TRUE(is_web_scheme("http"));
  EXPECT_TRUE(is_web_scheme("https"));
  EXPECT_FALSE(is_web_scheme("ftp"));
  EXPECT_FALSE(is_web_scheme("HTTP"));  // schemes arrive lower-cased from the parser
  EXPECT_FALSE(is_web_scheme(""));
}

}  // namespace
}  // namespace engine::helper::tls
