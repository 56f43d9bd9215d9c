/*
 * Checks the redirect rules with two tables of cases, without any network transfer. The first
 * table feeds an answer's status, method and hop counts to the pure decision function and compares
 * the action and the switch to GET. The second applies each mix of that switch and an origin
 * change to a freshly built POST, then compares what is left of it. Header names are compared as
 * ordered lists, so a lost, extra or reordered header fails a case.
 */
#include "engine/helper/tls/redirect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::helper::tls {
namespace {

const char* name(RedirectAction a) {
  switch (a) {
    case RedirectAction::Deliver:
      return "Deliver";
    case RedirectAction::TooMany:
      return "TooMany";
    case RedirectAction::Follow:
      return "Follow";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new action is left out.
  return "?";
}

// Status x method x location x redirects taken x allowance -> the next step.
TEST(RedirectPolicyTest, StatusMethodAndHopCountDecideTheNextStep) {
  using enum RedirectAction;
  // The first five fields are the input, the last two the expected step.
  struct Case {
    std::uint16_t status;
    Method method;
    bool has_location;
    int followed;
    int max;
    RedirectAction action;
    bool to_get;
  };
  // The order of the checks matters here: with 5 taken and an allowance of -1 the step is Deliver,
  // because the switched-off test comes before 5 >= -1 could give TooMany.
  const std::vector<Case> cases = {
      // Not a redirect, or nothing to follow: the answer is delivered as it is.
      {200, Method::Get, true, 0, 10, Deliver, false},
      {304, Method::Get, true, 0, 10, Deliver, false},
      {300, Method::Get, true, 0, 10, Deliver, false},
      {302, Method::Get, false, 0, 10, Deliver, false},
      {302, Method::Get, true, 0, 0, Deliver, false},  // following switched off
      {302, Method::Get, true, 5, -1, Deliver, false},
      // The method rules.
      {301, Method::Post, true, 0, 10, Follow, true},
      {302, Method::Post, true, 0, 10, Follow, true},
      {301, Method::Get, true, 0, 10, Follow, false},
      {302, Method::Put, true, 0, 10, Follow, false},
      {302, Method::Delete, true, 0, 10, Follow, false},
      {303, Method::Put, true, 0, 10, Follow, true},
      {303, Method::Delete, true, 0, 10, Follow, true},
      {303, Method::Get, true, 0, 10, Follow, true},
      {307, Method::Post, true, 0, 10, Follow, false},
      {308, Method::Put, true, 0, 10, Follow, false},
      // The allowance: the tenth redirect is followed, the eleventh is not.
      {302, Method::Get, true, 9, 10, Follow, false},
      {302, Method::Get, true, 10, 10, TooMany, false},
      {307, Method::Post, true, 1, 1, TooMany, false},
      {307, Method::Post, false, 10, 10, Deliver, false},  // no location: delivered even past the allowance
  };
  for (const Case& c : cases) {
    RedirectStep step = redirect_step(c.status, c.method, c.has_location, c.followed, c.max);
    // One side is a std::string so that the texts are compared, not the pointers.
    EXPECT_EQ(name(step.action), std::string(name(c.action)))
        << c.status << " " << method_text(c.method) << " location=" << c.has_location << " " << c.followed << "/" << c.max;
    // Checked for every action: a step that doesn't follow must leave the flag false.
    EXPECT_EQ(step.to_get, c.to_get) << c.status << " " << method_text(c.method);
  }
}

Request posted() {
  Request r;
  r.method = Method::Post;
  r.url = "https://api.example.test/v1/order";
  r.body = "{\"qty\":1}";
  // Four body headers, five auth headers, then two that must survive every case. The expected
  // lists below repeat this order.
  for (const char* n : {"content-type", "content-length", "content-encoding", "transfer-encoding", "authorization",
                        "x-authorization", "cookie", "x-api-key", "x-api-signature", "x-trace-id", "accept"})
    r.headers.insert(n, "v");
  return r;
}

std::vector<std::string> names(const Request& r) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) out.push_back(n);
  return out;
}

TEST(RedirectPolicyTest, NextHopDropsTheBodyOnGetAndAuthAcrossOrigins) {
  struct Case {
    const char* what;
    bool to_get;
    bool cross_origin;
    Method method;
    bool body;
    std::vector<std::string> headers;
  };
  const std::vector<std::string> all = names(posted());
  const std::vector<Case> cases = {
      {"as it was", false, false, Method::Post, true, all},
      {"to GET on the same origin", true, false, Method::Get, false,
       {"authorization", "x-authorization", "cookie", "x-api-key", "x-api-signature", "x-trace-id", "accept"}},
      {"as it was to another origin", false, true, Method::Post, true,
       {"content-type", "content-length", "content-encoding", "transfer-encoding", "x-trace-id", "accept"}},
      {"to GET on another origin", true, true, Method::Get, false, {"x-trace-id", "accept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new request per case, since the call changes it in place.
    Request r = posted();
    prepare_redirect(r, c.to_get, c.cross_origin);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body.has_value(), c.body);
    EXPECT_EQ(names(r), c.headers);
    EXPECT_EQ(r.url, "https://api.example.test/v1/order");  // the caller moves the URL on
  }
  // The prefix alone already matches, while "x-apikey" lacks the second dash and "set-cookie"
  // fails the whole-name comparison with "cookie".
  for (const char* n : {"authorization", "x-authorization", "cookie", "x-api-", "x-api-anything"}) EXPECT_TRUE(is_auth_header(n)) << n;
  for (const char* n : {"x-apikey", "proxy-authorization-x", "accept", "x-trace-id", "set-cookie"}) EXPECT_FALSE(is_auth_header(n)) << n;
}

}  // namespace
}  // namespace engine::helper::tls
