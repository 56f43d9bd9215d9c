/*
 * Checks the JSON form of news records from several sides: one fixture article compared byte for
 * byte with a golden text, empty records for their keys and nulls, and a long reply chain for
 * depth. The fixture passes through the same base64 decoder as a pushed message before it is
 * converted. One test looks only at the schema, because the key order in the JSON rests on the
 * order in which fields are declared there.
 */
#include "engine/ws/text/news/news.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "engine/proto/text_push_impl.h"
#include "engine/util/base64.h"
#include "engine/util/json/write.h"

namespace engine::ws::text::news {
namespace {

namespace json = util::json;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, so callers check for emptiness.
// Binary mode keeps the bytes free of newline translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Without `MC_SOURCE_DIR` the golden file is looked up relative to the working directory, so the
// test must then run from the source root.
fs::path source_root() {
  const char* root = std::getenv("MC_SOURCE_DIR");
  return root ? fs::path(root) : fs::path(".");
}

text_push::Article fixture_article() {
  std::string bytes = read_file(fs::path(MC_TEXT_FIXTURES) / "Article.bin");
  EXPECT_FALSE(bytes.empty());
  // `decode_news` takes base64 text, so the raw fixture bytes are encoded first.
  auto article = proto::decode_news(util::base64_encode(bytes));
  // The streamed `error()` is evaluated only when the expectation fails, so it isn't called on a
  // good result.
  EXPECT_TRUE(article) << article.error();
  return article ? std::move(*article) : text_push::Article();
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.key);
  return out;
}

// Every record at least once, replies two deep, int64 below zero and above 2^53, u32 max and the
// unnamed article type 9: byte for byte.
TEST(NewsJson, FixtureArticleGolden) {
  json::Value value = news_article_to_json(fixture_article());
  std::string golden = read_file(source_root() / "engine/ws/text/news/testdata/article.json");
  ASSERT_FALSE(golden.empty());
  // The golden file may end in a newline, which `to_text` doesn't write; one is dropped before the
  // comparison.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(json::to_text(value), golden);

  // Kinds, not only digits: 64-bit integers stay integers of their own kind.
  EXPECT_EQ(value.find("id")->kind(), json::Kind::signed_integer);
  // This is 2^53 + 1, the first positive integer a double can't hold; a detour through double
  // would give 9007199254740992.
  EXPECT_EQ(value.find("published_at")->as_u64(), 9007199254740993ull);
  EXPECT_EQ(value.find("last_edited_at")->as_i64(), INT64_MIN);
  EXPECT_EQ(value.find("type")->as_u64(), 9u);
  // The largest 32-bit unsigned value; read through a signed 32-bit type it would turn into -1.
  EXPECT_EQ(value.find("payment")->find("readable_ratio")->as_u64(), 4294967295u);
}

TEST(NewsJson, EmptyArticleHasEveryKey) {
  json::Value value = news_article_to_json(text_push::Article());
  std::vector<std::string> keys = keys_of(value);
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[36], "bookmarkes_count");
  EXPECT_EQ(keys.back(), "channel_ids");
  const auto& members = value.as_object();
  // One-based positions of the null members. An unset sub-record gives null, while empty lists and
  // default scalars don't, so this list pins which fields are singular records.
  std::vector<int> nulls;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].value.is_null()) nulls.push_back(static_cast<int>(i) + 1);
  EXPECT_EQ(nulls, (std::vector<int>{18, 19, 22, 23, 24, 26, 47, 49, 50, 51, 58, 59}));
  EXPECT_EQ(value.find("title")->as_string(), "");
  EXPECT_TRUE(value.find("comments")->as_array().empty());
  EXPECT_EQ(value.find("choice")->as_bool(), false);
}

TEST(NewsJson, RecordFormsWhereTheyDiffer) {
  struct Case {
    const char* record;
    std::vector<std::string> keys;
  };
  // Key lists are compared in order, which matters for the first two records: they share five
  // keys, with the last two swapped.
  std::vector<Case> cases = {
      {"ProfileScopes", {"followed", "following", "self_", "special_following", "blocked"}},
      {"UserScopes", {"followed", "following", "self_", "blocked", "special_following"}},
      {"CommonProfile",
       {"id", "type", "name", "avatar", "scopes", "cert_scopes", "certification", "member_id", "description",
        "certification_bref", "following_count", "followers_count", "activities_count", "status", "wear_badges",
        "dynamic_wear_badges"}},
      {"Derivatives", {"stocks", "funds", "time_interval"}},
      {"CertScopes", {"official", "cert_info", "security_live_info"}},
      {"ReplyToComment", {"id", "target_type", "target_id", "user", "topic_owner"}},
      {"Vote",
       {"id", "title", "submitteds_count", "target_type", "target_id", "started_at", "ended_at", "kind", "maximum_size",
        "preview_result", "created_at", "updated_at", "ended", "submitted"}},
  };
  for (const auto& c : cases) {
    const auto* type = text_push::Article::descriptor()->file()->FindMessageTypeByName(c.record);
    ASSERT_NE(type, nullptr) << c.record;
    // The prototype belongs to the factory, while `New()` hands over a fresh empty message that
    // the caller must free, hence the `unique_ptr`.
    std::unique_ptr<google::protobuf::Message> empty(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
    EXPECT_EQ(keys_of(news_record_to_json(*empty)), c.keys) << c.record;
  }
  // The vote's target id is a text, a comment's an integer.
  text_push::VoteWithOptions vote;
  vote.mutable_vote()->set_target_id("17");
  // `find` points into a temporary JSON value that lives until the end of this full expression, so
  // the pointer must not be stored for later use.
  EXPECT_EQ(json::to_text(*news_record_to_json(vote).find("vote")->find("target_id")), "\"17\"");
  text_push::ArticleComment comment;
  comment.set_target_id(17);
  EXPECT_EQ(json::to_text(*news_record_to_json(comment).find("target_id")), "17");
  // A present certification without its two sub-records.
  text_push::CommonProfile profile;
  // Calling the mutable accessor is enough to mark the sub-record as present, even though no field
  // in it is set.
  profile.mutable_cert_scopes();
  EXPECT_EQ(json::to_text(*news_record_to_json(profile).find("cert_scopes")),
            R"({"official":false,"cert_info":null,"security_live_info":null})");
  EXPECT_EQ(json::to_text(*news_record_to_json(profile).find("scopes")), "null");
}

// The writer follows field-number order: the schema must declare every message's fields so.
TEST(NewsJson, SchemaDeclaresFieldsInNumberOrder) {
  const auto* file = text_push::Article::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* type = file->message_type(i);
    // `field(j)` follows declaration order, so comparing neighbours is enough; a message with
    // fewer than two fields has nothing to compare.
    for (int j = 1; j < type->field_count(); ++j)
      EXPECT_LT(type->field(j - 1)->number(), type->field(j)->number()) << type->name();
  }
}

// 100 nested replies convert, print and free (over 200 JSON levels).
TEST(NewsJson, HundredLevelCommentChain) {
  text_push::Article article;
  text_push::ArticleComment* comment = article.add_comments();
  // The comment added above is level 1. The 99 passes number levels 1 to 99 and each hangs one
  // reply below, so the last one gets id 100 after the loop.
  for (int level = 1; level < 100; ++level) {
    comment->set_id(level);
    comment = comment->add_comments();
  }
  comment->set_id(100);
  json::Value value = news_article_to_json(article);
  std::string text = json::to_text(value);
  EXPECT_NE(text.find(R"("id":100,)"), std::string::npos);
  const json::Value* node = &value;
  int depth = 0;
  // Walks down the first reply of each level until a comment with an empty list is reached;
  // starting at the article, that takes 100 steps.
  while (!node->find("comments")->as_array().empty()) {
    node = &node->find("comments")->as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 100);
}

}  // namespace
}  // namespace engine::ws::text::news
