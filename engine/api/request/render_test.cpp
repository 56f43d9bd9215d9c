#include "engine/api/request/render.h"

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace engine::api::request {
namespace {

namespace json = util::json;

TEST(LogRendering, Request) {
  helper::tls::Request get;
  get.url = "https://h.test/v1/q?x=1";
  get.headers.insert("accept", "*/*");
  EXPECT_EQ(render_request(get), R"(GET:https://h.test/v1/q?x=1 (headers: {"accept": "*/*"}))");

  helper::tls::Request empty;
  empty.url = "https://h.test/";
  EXPECT_EQ(render_request(empty), "GET:https://h.test/ (headers: {})");

  helper::tls::Request post;
  post.method = helper::tls::Method::Post;
  post.url = "https://h.test/p";
  post.body = std::string("a\xff" "b");
  EXPECT_EQ(render_request(post), "POST:https://h.test/p (headers: {}) (body: a\xEF\xBF\xBD" "b)");
}

TEST(LogRendering, SecretsAreMasked) {
  helper::tls::Request r;
  r.method = helper::tls::Method::Post;
  r.url = "https://h.test/p";
  for (auto [name, value] : {std::pair{"authorization", "s1"}, {"x-authorization", "s2"}, {"cookie", "s3"},
                             {"x-api-signature", "s4"}, {"x-encrypted", "pin, card"}, {"x-api-key", "k"}, {"accept", "a"}})
    r.headers.insert(name, value);
  r.body = R"({"user":"u","Token":"s5","refresh_TOKEN":"s6","PassWord":"s7","pin":"s8","nested":[{"card":"s9","ok":1}]})";
  std::string text = render_request(r);
  for (std::string_view secret : {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find(R"("user":"u")"), std::string::npos);
  EXPECT_NE(text.find(R"("x-api-key": "[[REDACTED]]")"), std::string::npos);  // a key header is a secret too
  EXPECT_NE(text.find(R"("accept": "a")"), std::string::npos);
  EXPECT_NE(text.find(R"("ok":1)"), std::string::npos);

  std::string response = render_response("https://h.test/p", 200,
                                         {{"x-authorization", "s1"}, {"set-cookie", "s2"}, {"content-type", "text/plain"}});
  EXPECT_EQ(response, R"(https://h.test/p:200 OK (headers: {"x-authorization": "[[REDACTED]]", "set-cookie": "[[REDACTED]]", "content-type": "text/plain"}))");
}

TEST(LogRendering, EveryKindOfSecretIsMasked) {
  helper::tls::Request r;
  r.method = helper::tls::Method::Post;
  r.url = "https://user:s01@h.test/v1/p?token=s02&page=2&access_key=s03&sig=plain#session=s04";
  for (auto [name, value] : {std::pair{"x-api-key", "s05"}, {"x-report-key", "s06"}, {"proxy-authorization", "s07"},
                             {"x-session-id", "s08"}, {"x-client-secret", "s09"}, {"x-keep", "kept"}})
    r.headers.insert(name, value);
  r.body = R"({"otp":"s10","session_id":"s11","inner":{"sessionId":"s12"},"footprint":"f"})";
  std::string text = render_request(r);
  for (std::string_view secret : {"s01", "s02", "s03", "s04", "s05", "s06", "s07", "s08", "s09", "s10", "s11", "s12"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_TRUE(text.starts_with("POST:https://h.test/v1/p?token=[[REDACTED]]&page=2&access_key=[[REDACTED]]&sig=plain"
                               "#session=[[REDACTED]] (headers: {"))
      << text;
  EXPECT_NE(text.find(R"("x-keep": "kept")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("footprint":"f")"), std::string::npos) << text;

  helper::tls::Request form;
  form.method = helper::tls::Method::Post;
  form.url = "https://h.test/login";
  form.headers.insert("content-type", "application/x-www-form-urlencoded");
  form.body = "user=u&password=s13&otp=s14";
  EXPECT_EQ(render_request(form), R"(POST:https://h.test/login (headers: {"content-type": "application/x-www-form-urlencoded"}) )"
                                  "(body: user=u&password=[[REDACTED]]&otp=[[REDACTED]])");

  EXPECT_EQ(render_response("https://h.test/a?refresh_token=s15", 200, {{"x-api-signature", "s16"}, {"authorization", "s17"}}),
            R"(https://h.test/a?refresh_token=[[REDACTED]]:200 OK (headers: {"x-api-signature": "[[REDACTED]]", )"
            R"("authorization": "[[REDACTED]]"}))");
}

TEST(LogRendering, ResponseStatus) {
  EXPECT_EQ(render_response("u", 404, {}), "u:404 Not Found (headers: {})");
  EXPECT_EQ(render_response("u", 599, {}), "u:599 <unknown status code> (headers: {})");
}

TEST(LogRendering, JsonAndPayload) {
  EXPECT_EQ(render_json(*json::parse(R"({"a":[1,2]})")), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(render_json(*json::parse(R"({"e":{},"f":[],"s":"x\n"})")), "{\n  \"e\": {},\n  \"f\": [],\n  \"s\": \"x\\n\"\n}");
  EXPECT_EQ(render_payload("abc"), "YWJj");
  EXPECT_EQ(render_payload("a"), "YQ==");
}

TEST(LogRendering, EncryptedFieldNames) {
  auto names = encrypted_field_names(" a, b ,");
  EXPECT_EQ(names, (std::unordered_set<std::string>{"a", "b", ""}));
}

}  // namespace
}  // namespace engine::api::request
