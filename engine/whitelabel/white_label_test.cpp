/*
 * Checks the edition table, its record reader, the exact lookup, and the choice and decipherment
 * of API keys. The expected key pairs are not stored: `generated_pair` derives them again from
 * bundle id and environment text. Key selection gets its application description and table as
 * arguments, so no running application is needed. The key hook is process-wide, so the test that
 * installs it also clears it.
 */
#include "engine/whitelabel/white_label.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/log/capture.h"
#include "engine/runtime/fault.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/crypto/digest.h"

namespace engine::whitelabel {
namespace {

using app::ApiKeyPair;
using app::AppInfo;
using app::AppKind;
using app::Env;

// Letter case is checked as well as digits. A text of digits alone passes for either case, and so
// does an empty one.
bool is_hex(std::string_view s, bool upper) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f')))) return false;
  return true;
}

// The plain values that scripts/gen-test-settings.py enciphered into the test table.
ApiKeyPair generated_pair(std::string_view bundle_id, std::string_view env_text) {
  // The key is the first 32 digits of one digest and the secret all 64 digits of another, so the
  // pair differs per edition and per environment.
  auto key = util::crypto::sha256_hex("key:" + std::string(bundle_id) + ":" + std::string(env_text)).substr(0, 32);
  return {key, util::crypto::sha256_hex("secret:" + std::string(bundle_id) + ":" + std::string(env_text))};
}

// With a bundle id set, key selection uses only the id and `env`; kind and brand are filler.
AppInfo edition_app(std::string_view bundle_id, Env env) {
  AppInfo info;
  info.kind = AppKind::Pro;
  info.bundle_id = bundle_id;
  info.brand_name = "brand";
  info.env = env;
  return info;
}

TEST(WhiteLabelTable, HasTheFormOfTheBuiltInTable) {
  auto editions = load_white_labels();
  ASSERT_EQ(editions.size(), 10u);
  std::set<std::string> bundle_ids, keys;
  int uat = 0, with_sit = 0, upper = 0, empty_canary = 0;
  for (const auto& e : editions) {
    SCOPED_TRACE(e.bundle_id);
    bundle_ids.insert(e.bundle_id);
    keys.insert(e.key);
    EXPECT_TRUE(e.bundle_id.starts_with("zq.pellion.") && e.bundle_id.ends_with(".desktop"));
    EXPECT_EQ(e.app, AppKind::Pro);
    EXPECT_FALSE(e.key.empty());
    if (e.bundle_id.ends_with(".uat.desktop")) {
      ++uat;
      EXPECT_TRUE(e.brand_name.ends_with(" UAT"));
      // ".uat.desktop" has 12 characters: "zq.pellion.granite.uat.desktop" is cut to
      // "zq.pellion.granite" and becomes "zq.pellion.granite.desktop", the partner whose key word
      // must be the same.
      auto base = find_white_label(editions, e.bundle_id.substr(0, e.bundle_id.size() - 12) + ".desktop");
      ASSERT_TRUE(base);
      EXPECT_EQ(base->key, e.key);
    }
    with_sit += e.sit.has_value();
    empty_canary += e.canary.empty();
    // The production value sets the letter case that the edition's other values must share.
    const bool is_upper = is_hex(e.prod, true);
    upper += is_upper;
    for (const auto* value : {&e.canary, e.sit ? &*e.sit : nullptr, &e.prod}) {
      if (value == nullptr || value->empty()) continue;
      // 32 key characters, the bar and 64 secret characters make 97 bytes; PKCS#7 padding brings
      // them to 112, which is 224 hexadecimal digits.
      EXPECT_EQ(value->size(), 224u);
      EXPECT_TRUE(is_hex(*value, is_upper));
    }
  }
  EXPECT_EQ(bundle_ids.size(), 10u);
  // Ten editions, of which two share their partner's key word, leave eight different ones.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(uat, 2);
  EXPECT_EQ(with_sit, 2);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(empty_canary, 1);
}

TEST(WhiteLabelTable, RecordReading) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // Between them the cases show that unknown fields are ignored, that an array is read by position
  // and must have all seven elements, that the kind must be a string naming a known kind, and that
  // `canary` may be empty but not missing.
  const Case cases[] = {
      {R"([{"bundle_id":"b","brand_name":"n","app":"QRN","key":"k","canary":"","prod":"","more":1}])", ""},
      {R"([["b","n","pro","k","","00",""]])", ""},
      {R"([["b","n","pro","k","",""]])", "invalid length 6, expected struct WhiteLabel with 7 elements"},
      {R"([{"bundle_id":"b","brand_name":"n","app":"pros","key":"k","canary":"","prod":""}])",
       "Matching variant not found"},
      {R"([{"bundle_id":"b","brand_name":"n","app":1,"key":"k","canary":"","prod":""}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"bundle_id":"b","brand_name":"n","app":"pro","key":"k","prod":""}])", "missing field `canary`"},
  };
  for (const auto& c : cases) {
    auto got = read_white_labels(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  auto qrn = read_white_labels(cases[0].text);
  ASSERT_TRUE(qrn);
  EXPECT_EQ((*qrn)[0].app, AppKind::Qrn);
  EXPECT_FALSE((*qrn)[0].sit.has_value());
}

TEST(WhiteLabelTable, LookupIsExactAndTakesTheFirstMatch) {
  auto editions = load_white_labels();
  EXPECT_TRUE(find_white_label(editions, "zq.pellion.aurora.desktop"));
  EXPECT_FALSE(find_white_label(editions, "zq.pellion.Aurora.desktop"));
  EXPECT_FALSE(find_white_label(editions, "zq.pellion.aurora"));
  // Only the second copy's brand name is changed, so the name found tells which of two equal ids
  // was taken.
  std::vector<WhiteLabel> twice = {editions[0], editions[0]};
  twice[1].brand_name = "second";
  EXPECT_EQ(find_white_label(twice, editions[0].bundle_id)->brand_name, editions[0].brand_name);
}

TEST(WhiteLabelApiKey, KeySelectionPerEnv) {
  auto editions = load_white_labels();
  struct Case {
    std::string_view bundle_id;
    Env env;
    std::string_view value_env;  // empty: no value, a warning and an empty pair
  };
  const Case cases[] = {
      {"zq.pellion.aurora.desktop", Env::Canary, "canary"},
      {"zq.pellion.aurora.desktop", Env::Sit, ""},
      {"zq.pellion.aurora.desktop", Env::Pre, "prod"},
      {"zq.pellion.aurora.desktop", Env::Prod, "prod"},
      {"zq.pellion.baylin.desktop", Env::Sit, "sit"},
      {"zq.pellion.cedar.desktop", Env::Canary, "canary"},  // upper-case digits
      {"zq.pellion.fenwick.desktop", Env::Pre, "prod"},
      {"zq.pellion.granite.uat.desktop", Env::Canary, ""},  // empty canary
      {"zq.pellion.granite.uat.desktop", Env::Prod, "prod"},
      {"zq.pellion.aurora.uat.desktop", Env::Canary, "canary"},  // shares its partner's key word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle_id) + " " + std::string(app::env_name(c.env)));
    // A new capture per case keeps an earlier case's warning out of this one's check.
    log::LogCapture capture;
    auto pair = white_label_api_key_for(edition_app(c.bundle_id, c.env), editions);
    const auto warning = "empty api key for " + std::string(c.bundle_id) + " & " + std::string(app::env_name(c.env)) + " env";
    if (c.value_env.empty()) {
      EXPECT_EQ(pair, ApiKeyPair{});
      EXPECT_TRUE(capture.contains(warning));
    } else {
      EXPECT_EQ(pair, generated_pair(c.bundle_id, c.value_env));
      EXPECT_TRUE(capture.events().empty());
    }
  }
}

ApiKeyPair (*hook_result)(AppKind, Env) = nullptr;
// Kept outside the test because the lambda below captures nothing.
std::vector<std::pair<AppKind, Env>> hook_calls;

TEST(WhiteLabelApiKey, OwnApplicationsUseTheKeyModule) {
  auto editions = load_white_labels();
  AppInfo pro;
  pro.kind = AppKind::Pro;
  pro.env = Env::Pre;
  {
    log::LogCapture capture;  // nothing installed yet: the key module's own "no entry" answer
    EXPECT_EQ(white_label_api_key_for(pro, editions), ApiKeyPair{});
    EXPECT_TRUE(capture.contains("empty api key for pro & pre"));
  }
  app::install_api_key_for([](AppKind kind, Env env) {
    hook_calls.emplace_back(kind, env);
    return ApiKeyPair{"own-key", "own-secret"};
  });
  EXPECT_EQ(white_label_api_key_for(pro, editions), (ApiKeyPair{"own-key", "own-secret"}));
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_EQ(hook_calls[0], std::make_pair(AppKind::Pro, Env::Pre));
  // The hook outlives the test, so it is removed before other tests run.
  app::install_api_key_for(nullptr);
}

TEST(WhiteLabelApiKey, BrokenInvariantsFault) {
  auto editions = load_white_labels();
  try {
    white_label_api_key_for(edition_app("zq.pellion.nowhere.desktop", Env::Prod), editions);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "valid bundle id");
  }
  // Holds only while nothing in this process has initialised the application, since the fault
  // comes from reading `AppInfo`.
  try {
    (void)white_label_api_key();
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "app is not initialized");
  }
}

TEST(DecryptApiKey, FailuresGiveEmptyPairsAndNonHexFaults) {
  auto aurora = *find_white_label(load_white_labels(), "zq.pellion.aurora.desktop");
  EXPECT_EQ(decrypt_api_key("aurora", "prod", aurora.prod), generated_pair(aurora.bundle_id, "prod"));
  // Another key word: the padding does not check out. (Another IV alone would only garble the
  // first block, which CBC cannot notice.)
  EXPECT_EQ(decrypt_api_key("baylin", "prod", aurora.prod), ApiKeyPair{});
  // The wrong IV spoils the first 16 of the key's 32 characters; secret and padding lie in later
  // blocks and survive.
  EXPECT_NE(decrypt_api_key("aurora", "sit", aurora.prod), generated_pair(aurora.bundle_id, "prod"));
  // No digits decode to no bytes, which counts as a failed decipherment and not as a fault.
  EXPECT_EQ(decrypt_api_key("aurora", "prod", ""), ApiKeyPair{});

  // A plaintext without "|".
  auto key = util::crypto::md5_hex("aurora");
  auto iv = util::crypto::md5_hex("prod");
  auto raw = util::crypto::aes_cbc_encrypt(util::crypto::new_cbc_cipher(key, iv), "no separator here");
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(decrypt_api_key("aurora", "prod", hex), ApiKeyPair{});
  // Only the first "|" splits.
  raw = util::crypto::aes_cbc_encrypt(util::crypto::new_cbc_cipher(key, iv), "k|s|t");
  hex.clear();
  // Upper-case digits this time, so both letter cases pass through the decoder.
  for (unsigned char c : raw) hex += fmt::format("{:02X}", c);
  EXPECT_EQ(decrypt_api_key("aurora", "prod", hex), (ApiKeyPair{"k", "s|t"}));

  // The first has characters that are not hexadecimal digits, the second an odd number of digits.
  EXPECT_THROW(decrypt_api_key("aurora", "prod", "zz"), Fault);
  EXPECT_THROW(decrypt_api_key("aurora", "prod", "abc"), Fault);
}

}  // namespace
}  // namespace engine::whitelabel
