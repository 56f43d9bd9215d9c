/*
 * Checks the decryption layer by sending bodies with encrypted fields through it to a scripted
 * service and comparing what arrives there with what was sent. The field decoder is also called
 * directly, with one good value and one bad value for each step that can fail.
 */
#include "engine/api/service/decrypt_service.h"

#include "engine/api/service/service_test_support.h"
#include "engine/util/crypto/crypto.h"

namespace engine::api::service {
namespace {

using helper::tls::Method;
using namespace testing;
namespace json = util::json;

class DecryptServiceTest : public ServiceFixture {};

TEST_F(DecryptServiceTest, DecryptsTheMarkedFieldsOfPostBodies) {
  const std::string pin = util::crypto::encrypt_keyed_blob("1234");
  const std::string card = util::crypto::encrypt_keyed_blob("4000");
  const std::string other = util::crypto::encrypt_keyed_blob("kept");
  // Covers a marked string, a marked array that also holds a number, an unmarked array, and a
  // marked name inside an unmarked object.
  json::Value body(json::Object{
      {"pin", json::Value(pin)},
      {"inner", json::Value(json::Object{{"card", json::Value(json::Array{json::Value(card), json::Value(std::uint64_t{5})})}})},
      {"list", json::Value(json::Array{json::Value(other)})},
      {"", json::Value("not base64!")},
      {"obj", json::Value(json::Object{{"pin", json::Value(pin)}})},
  });
  DecryptService service(fake());
  ASSERT_TRUE(call(service, {.method = Method::Post, .body = body, .headers = {{"x-encrypted", "pin, card,"}}}));
  auto seen = script->calls().at(0);
  ASSERT_TRUE(seen.body);
  EXPECT_EQ(seen.body->find("pin")->as_string(), "1234");
  EXPECT_EQ(seen.body->find("inner")->find("card")->as_array()[0].as_string(), "4000");
  // This is a valid blob, so finding it unchanged shows that the name decides, not a failed
  // decryption.
  EXPECT_EQ(seen.body->find("list")->as_array()[0].as_string(), other);
  EXPECT_EQ(seen.body->find("")->as_string(), "not base64!");
  EXPECT_EQ(seen.body->find("obj")->find("pin")->as_string(), "1234");
  EXPECT_NE(seen.header("x-encrypted"), nullptr);

  // Other methods, and values that are not visible ASCII, go on unchanged.
  ASSERT_TRUE(call(service, {.method = Method::Put, .body = body, .headers = {{"x-encrypted", "pin"}}}));
  EXPECT_EQ(script->calls().at(1).body->find("pin")->as_string(), pin);
  ASSERT_TRUE(call(service, {.method = Method::Post, .body = body, .headers = {{"x-encrypted", "pin\xc3\xa9"}}}));
  EXPECT_EQ(script->calls().at(2).body->find("pin")->as_string(), pin);
}

TEST_F(DecryptServiceTest, FieldValues) {
  EXPECT_EQ(decrypt_field_value(util::crypto::encrypt_keyed_blob("abc")), "abc");
  EXPECT_FALSE(decrypt_field_value("####"));
  // Decrypts well but is refused afterwards: 0xff cannot occur in UTF-8, so the lossy conversion
  // differs from the plaintext.
  EXPECT_FALSE(decrypt_field_value(util::crypto::encrypt_keyed_blob("\xff\xfe")));
  // Valid Base64 for three bytes, so the failure comes from the decryption step.
  EXPECT_FALSE(decrypt_field_value("AAAA"));
}

}  // namespace
}  // namespace engine::api::service
