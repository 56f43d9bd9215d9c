// The text channel's bodies: strict Base64, then the walker's rules, then libprotobuf's values.
// Valid fixtures are protoc's encoding of testdata/text/*.txtpb (made in the build); faults are
// hand-written bytes.
#include "engine/proto/text_push_impl.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/proto/debug_text.h"
#include "engine/proto/test_bytes.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"

namespace engine::proto {
namespace {

using testing::hex_bytes;

// An unreadable file gives an empty string, and empty bytes decode as a message full of defaults,
// so the check here names the fixture before later value checks fail. It is EXPECT because gtest's
// ASSERT macros need a function that returns void.
std::string fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(MC_TEXT_FIXTURES) / (std::string(name) + ".bin"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

std::string b64(std::string_view bytes) { return util::base64_encode(bytes); }

// Writes `v` seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. 300 becomes ac 02: 300 & 0x7f is 0x2c, marked to 0xac, and 300 >> 7 leaves 2. Zero skips
// the loop and still gives one byte.
void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// One length-delimited field.
std::string ld(std::uint32_t number, std::string_view body) {
  std::string out;
  // The key is the field number shifted past three bits of wire type, here 2 for length-delimited.
  // Field 76 gives 610, written e2 04. Widening to 64 bits first keeps the shift from dropping
  // high bits of a large number.
  append_varint(out, (std::uint64_t{number} << 3) | 2);
  append_varint(out, body.size());
  out.append(body);
  return out;
}

std::string varint_field(std::uint32_t number, std::uint64_t value) {
  std::string out;
  append_varint(out, std::uint64_t{number} << 3);
  append_varint(out, value);
  return out;
}

// Field numbers for building nested comments by hand: an article holds comments in field 22, a
// comment holds further comments in field 19 and its user in field 5.
constexpr std::uint32_t article_comments = 22;
constexpr std::uint32_t comment_comments = 19;
constexpr std::uint32_t comment_user = 5;

// An article whose comment chain is `depth` comments deep; the innermost carries `innermost`.
std::string comment_chain(int depth, std::string_view innermost = {}) {
  std::string inner(innermost);
  // Builds from the inside out, since a length prefix can't be written until its content is known.
  // Depth 3 wraps `innermost` twice in field 19, then once in field 22 below; depth 1 skips the
  // loop.
  for (int level = depth; level > 1; --level) inner = ld(comment_comments, inner);
  return ld(article_comments, inner);
}

// The path an error carries, innermost field first: 2 levels give "ArticleComment.comments:
// ArticleComment.comments: Article.comments: ". A failure in the fields of comment n of a chain
// therefore has n - 1 levels.
std::string comments_path(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "ArticleComment.comments: ";
  return out + "Article.comments: ";
}

const std::string prefix = "failed to decode Protobuf message: ";

// Checks values at the edges of their types, where a wrong width or sign would show:
// 18446744073709551615 is the top of uint64, 4294967295 that of uint32, and -2147483648 the bottom
// of int32.
TEST(TextPush, FixturesFromProtocDecode) {
  auto time = decode_market_time(b64(fixture("MarketTime")));
  ASSERT_TRUE(time) << time.error();
  EXPECT_EQ(time->market(), "HK");
  EXPECT_EQ(time->delay_timestamp(), -1700000000123);
  EXPECT_EQ(time->delay_sub_status(), -2147483648);

  auto change = decode_quote_change(b64(fixture("QuoteChange")));
  ASSERT_TRUE(change) << change.error();
  EXPECT_EQ(change->id(), 18446744073709551615ull);
  EXPECT_EQ(change->emotion(), -1);
  ASSERT_EQ(change->change_values_size(), 3);
  EXPECT_EQ(change->change_values(2), "+3");

  auto article = decode_news(b64(fixture("Article")));
  ASSERT_TRUE(article) << article.error();
  EXPECT_EQ(article->id(), -42);
  EXPECT_EQ(static_cast<int>(article->type()), 9);
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so a detour through floating point
  // would change it.
  EXPECT_EQ(article->published_at(), 9007199254740993);
  EXPECT_EQ(article->derivatives().funds(0).asset_class(), 4294967295u);
  EXPECT_EQ(article->comments(0).comments(0).comments(0).body_html(), "reply of reply");
  EXPECT_EQ(article->payment().readable_ratio(), 4294967295u);
  // The two users carry opposite flags: one is blocked and not specially followed, the other the
  // reverse. Swapping the numbers of the two flags would break a pair of these checks.
  EXPECT_TRUE(article->collections(0).user().scopes().blocked());
  EXPECT_FALSE(article->collections(0).user().scopes().special_following());
  EXPECT_TRUE(article->comments(0).user().scopes().special_following());
  EXPECT_FALSE(article->comments(0).user().scopes().blocked());
  EXPECT_EQ(article->subject().accept_type(1), -2);
  ASSERT_EQ(article->channel_ids_size(), 3);
  EXPECT_EQ(article->channel_ids(1), -2);
}

// The whole schema: every message and field, and the spellings the sender uses.
TEST(TextPush, SchemaIsComplete) {
  const auto* file = text::Article::descriptor()->file();
  EXPECT_EQ(file->package(), "text_push");
  EXPECT_EQ(file->message_type_count(), 42);
  EXPECT_EQ(file->enum_type_count(), 2);
  int fields = 0;
  // Adds up the fields of the file's top-level messages; types nested inside a message wouldn't be
  // counted.
  for (int i = 0; i < file->message_type_count(); ++i) fields += file->message_type(i)->field_count();
  EXPECT_EQ(fields, 334);
  EXPECT_NE(text::Article::descriptor()->FindFieldByName("bookmarkes_count"), nullptr);
  EXPECT_NE(text::CommonProfile::descriptor()->FindFieldByName("certification_bref"), nullptr);
  EXPECT_EQ(text::UserScopes::descriptor()->FindFieldByName("blocked")->number(), 4);
  EXPECT_EQ(text::ProfileScopes::descriptor()->FindFieldByName("blocked")->number(), 5);
  EXPECT_EQ(text::ProfileScopes::descriptor()->FindFieldByName("self_")->number(), 3);
}

// Base64 errors come back bare, without the protobuf prefix, which shows that decoding stopped
// before the message parser ran. The last row passes Base64 and gets the prefix.
TEST(TextPush, Base64ComesFirst) {
  struct Case {
    std::string data;
    std::string error;  // empty: decodes
  };
  // "CAU=" would be well-formed Base64, and several rows damage that text. In "CAV=" the V stands
  // for 010101; with two bytes decoded its last two bits are left over and must be zero, as they
  // are in U, 010100. A lone "C" carries six bits, too few for a byte.
  std::vector<Case> cases = {
      {"", ""},
      {b64(hex_bytes("18 05")), ""},  // GAU=
      {"CAU", "Invalid padding"},
      {"CA U=", "Invalid symbol 32, offset 2."},
      {"CAU=\n", "Invalid symbol 10, offset 4."},
      {"CAV=", "Invalid last symbol 86, offset 2."},
      {"C", "Invalid input length: 1"},
      // Base64 that is fine, bytes that are not.
      {b64(hex_bytes("80")), prefix + "invalid varint"},
  };
  for (const auto& c : cases) {
    auto change = decode_quote_change(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(change) << c.data << ": " << change.error();
    } else {
      ASSERT_FALSE(change) << c.data;
      EXPECT_EQ(change.error(), c.error) << c.data;
    }
  }
  // The empty text is a message with every field at its default.
  auto empty = decode_news("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  EXPECT_FALSE(empty->has_author());
}

// The decoding rules of the push bodies, by bytes.
TEST(TextPush, MarketTimeAndQuoteChangeRules) {
  struct Case {
    const char* what;
    std::string hex;
    std::string error;  // after the prefix; empty: decodes
  };
  // A key byte is number << 3 | wire type, so 40, 41, 42, 43 and 45 are field 8 in five wire
  // types, with 44 closing the group. The `0a 01 41` after them is market "A", which reads
  // correctly if the skip ended on the right byte. `80 80 80 80 10` is 0x10 << 28, or 2^32, one
  // past the largest 32-bit key. A varint's tenth byte has room for bit 63 alone, hence the
  // failure on 02.
  std::vector<Case> market_time = {
      {"status twice, last wins", "10 01 10 02", ""},
      {"field 8 as varint", "40 ff 01 0a 01 41", ""},
      {"field 8 as fixed64", "41 01 02 03 04 05 06 07 08 0a 01 41", ""},
      {"field 8 as bytes", "42 02 ff ff 0a 01 41", ""},
      {"field 8 as fixed32", "45 01 02 03 04 0a 01 41", ""},
      {"field 8 as a group", "43 08 01 44 0a 01 41", ""},
      {"cut inside a key", "10 01 80", "invalid varint"},
      {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"field number 0", "00 01", "invalid tag value: 0"},
      {"int64 as bytes", "1a 00", "MarketTime.timestamp: invalid wire type: LengthDelimited (expected Varint)"},
      {"text as varint", "08 01", "MarketTime.market: invalid wire type: Varint (expected LengthDelimited)"},
      {"int32 as fixed32", "15 00 00 00 00", "MarketTime.trade_status: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"text past the end", "0a 05 41", "MarketTime.market: buffer underflow"},
      {"unknown bytes past the end", "42 05 41", "buffer underflow"},
      {"unknown fixed64 past the end", "41 01 02", "buffer underflow"},
      {"lone end group", "44", "unexpected end group tag"},
      {"group closed by another number", "43 4c", "unexpected end group tag"},
      {"eleven-byte varint", "10 ff ff ff ff ff ff ff ff ff ff 01", "MarketTime.trade_status: invalid varint"},
      {"tenth byte above 1", "10 ff ff ff ff ff ff ff ff ff 02", "MarketTime.trade_status: invalid varint"},
  };
  for (const auto& c : market_time) {
    auto decoded = decode_market_time(b64(hex_bytes(c.hex)));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.what << ": " << decoded.error();
      // Among the rows that decode, just the first begins with 10, the key of trade_status: it
      // holds 1 and then 2. The others leave the status at 0 and are checked by their market
      // instead.
      EXPECT_EQ(decoded->trade_status(), c.hex.starts_with("10") ? 2 : 0) << c.what;
      if (!c.hex.starts_with("10")) {
        EXPECT_EQ(decoded->market(), "A") << c.what;
      }
    } else {
      ASSERT_FALSE(decoded) << c.what;
      EXPECT_EQ(decoded.error(), prefix + c.error) << c.what;
    }
  }

  // Key 20 is field 4 with nine ff bytes and 01, or 2^64 - 1. Key 28 is field 5 with ff ff ff ff
  // 0f, or 2^32 - 1, whose low 32 bits read as int32 are -1. Key 42 comes three times, and the
  // empty string in the middle keeps its place in the list.
  auto change = decode_quote_change(b64(hex_bytes("20 ff ff ff ff ff ff ff ff ff 01 28 ff ff ff ff 0f "
                                                  "42 01 61 42 00 42 01 62 58 01 58 00")));
  ASSERT_TRUE(change) << change.error();
  EXPECT_EQ(change->id(), 18446744073709551615ull);
  EXPECT_EQ(change->emotion(), -1);
  EXPECT_EQ(std::vector<std::string>(change->change_values().begin(), change->change_values().end()),
            (std::vector<std::string>{"a", "", "b"}));
  // c3 opens a two-byte UTF-8 sequence, but 28 isn't a continuation byte, so the name fails
  // although the field before it was fine.
  auto bad_name = decode_quote_change(b64(hex_bytes("0a 01 41 12 02 c3 28")));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), prefix + "QuoteChange.name: invalid string value: data is not UTF-8 encoded");

  // 10,000 nested unknown groups stop at the budget, quickly.
  std::string groups = testing::repeat("43", 10000) + testing::repeat("44", 10000);
  auto deep = decode_market_time(b64(groups));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), prefix + "recursion limit reached");
  // Each group takes one level of the top-level budget of 100.
  EXPECT_TRUE(decode_market_time(b64(testing::repeat("43", 100) + testing::repeat("44", 100))));
  // One group more than the budget is refused, even though the groups are correctly closed.
  EXPECT_FALSE(decode_market_time(b64(testing::repeat("43", 101) + testing::repeat("44", 101))));
}

TEST(TextPush, ArticleRules) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // after the prefix; empty: decodes
  };
  std::string title = ld(4, "T");
  // Error paths read from the innermost field outwards, and the length errors differ by which end
  // is crossed. With `1a 03` the author is 2 bytes long but asks for 3 more; ABC follows in the
  // body, so the author's own length is exceeded. With `22 09` the meta asks for 9 bytes and the
  // body has 3 left, so the buffer runs out. In `fa 04 02 01 80 01` the packed run is 2 bytes, yet
  // its second number needs the 01 beyond it.
  std::vector<Case> cases = {
      {"field 16 skipped", varint_field(16, 1) + ld(16, "xx") + title, ""},
      {"fields 43 to 52 skipped", ld(43, "a") + varint_field(52, 9) + title, ""},
      {"title as varint", varint_field(4, 1), "Article.title: invalid wire type: Varint (expected LengthDelimited)"},
      {"channel ids as fixed32", hex_bytes("fd 04 01 00 00 00"),
       "Article.channel_ids: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"packed run over its length", hex_bytes("fa 04 02 01 80 01"), "Article.channel_ids: delimited length exceeded"},
      {"accept_type as fixed64", ld(65, hex_bytes("59 00 00 00 00 00 00 00 00")),
       "BaseSubject.accept_type: Article.subject: invalid wire type: SixtyFourBit (expected Varint)"},
      {"author running past itself", ld(23, hex_bytes("1a 03")) + "ABC", "Article.author: delimited length exceeded"},
      {"attachment meta past the end", ld(76, hex_bytes("22 09 0a 01 41")),
       "AttachmentFile.meta: Article.attachments: buffer underflow"},
      {"mention past the end", ld(article_comments, hex_bytes("8a 01 05 08 01")),
       "ArticleComment.mentions: Article.comments: buffer underflow"},
      {"badge past the end", ld(23, hex_bytes("7a 09 08 01")), "CommonProfile.wear_badges: Article.author: buffer underflow"},
      {"avatar not UTF-8", ld(23, hex_bytes("22 01 ff")),
       "CommonProfile.avatar: Article.author: invalid string value: data is not UTF-8 encoded"},
      {"tag title as varint", ld(68, ld(11, ld(8, ld(2, varint_field(2, 1))))),
       "GroupMemberTag.title: GroupMember.tags: User.group_member: TopicCollection.user: Article.collections: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"zh_hk not UTF-8", ld(70, ld(6, hex_bytes("1a 01 80"))),
       "NameLocales.zh_hk: Stock.name_locales: Article.stocks: invalid string value: data is not UTF-8 encoded"},
      {"vote option name as varint", ld(63, ld(2, varint_field(4, 1))),
       "VoteOption.name: VoteWithOptions.options: Article.votes: invalid wire type: Varint (expected LengthDelimited)"},
      {"sub-message as varint", varint_field(23, 1), "Article.author: invalid wire type: Varint (expected LengthDelimited)"},
      {"container field 13 skipped", ld(69, varint_field(13, 1) + ld(13, "zz") + ld(2, "B")), ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_news(b64(c.bytes));
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.what << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.what;
      EXPECT_EQ(decoded.error(), prefix + c.error) << c.what;
    }
  }
}

TEST(TextPush, ArticleValuesMergeAndAppend) {
  // fa 04 and f8 04 are both keys of field 79, one length-delimited and one varint, so a single
  // list is fed in both forms and must come out in wire order.
  std::string bytes =
      // channel_ids packed 1, 2, 3, then the single varint 4.
      hex_bytes("fa 04 03 01 02 03 f8 04 04") +
      // derivatives twice: two stocks, then one fund whose risk_level is 2^32.
      ld(20, ld(1, ld(1, "A")) + ld(1, ld(1, "B"))) + ld(20, ld(2, varint_field(7, 4294967296ull))) +
      // locale_option twice: the second keeps the first's original.
      ld(19, ld(1, "en") + ld(2, "zh")) + ld(19, ld(2, "hk")) +
      // author scopes twice: followed, then blocked; type 7 without a name.
      ld(23, varint_field(2, 7) + ld(5, varint_field(1, 1)) + ld(5, varint_field(5, 1))) +
      // accept_type packed 1, 2, then 3; a bool given as 2.
      ld(65, hex_bytes("5a 02 01 02 58 03") + ld(3, "S")) + varint_field(9, 2) +
      // an image with a meta of length 0; one without.
      ld(6, ld(2, "")) + ld(6, ld(1, "u")) +
      // a comment with reply_to twice and a user whose cert scopes come twice.
      ld(article_comments, ld(13, varint_field(1, 5)) + ld(13, ld(2, "post")) +
                               ld(comment_user, ld(6, varint_field(1, 1)) + ld(6, ld(2, ld(1, "L"))))) +
      // the type 9, and a vote whose field 1 is skipped.
      varint_field(2, 9) + ld(63, ld(1, varint_field(1, 7) + varint_field(2, 3)) + ld(1, ld(3, "Poll")));
  auto article = decode_news(b64(bytes));
  ASSERT_TRUE(article) << article.error();
  EXPECT_EQ(std::vector<std::int64_t>(article->channel_ids().begin(), article->channel_ids().end()),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(article->derivatives().stocks_size(), 2);
  ASSERT_EQ(article->derivatives().funds_size(), 1);
  // 4294967296 is 2^32, whose low 32 bits are zero. The size check above shows that the fund
  // itself arrived, which this zero alone wouldn't.
  EXPECT_EQ(article->derivatives().funds(0).risk_level(), 0u);
  // The second locale_option holds just field 2, so `original` survives from the first while
  // `current` goes from "zh" to "hk".
  EXPECT_EQ(article->locale_option().original(), "en");
  EXPECT_EQ(article->locale_option().current(), "hk");
  EXPECT_EQ(static_cast<int>(article->author().type()), 7);
  EXPECT_TRUE(article->author().scopes().followed());
  EXPECT_TRUE(article->author().scopes().blocked());
  EXPECT_EQ(std::vector<int>(article->subject().accept_type().begin(), article->subject().accept_type().end()),
            (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(article->subject().name(), "S");
  EXPECT_TRUE(article->choice());
  ASSERT_EQ(article->images_size(), 2);
  // Presence follows the field's key on the wire, not its content: the first image has a meta of
  // zero bytes, the second has none.
  EXPECT_TRUE(article->images(0).has_meta());
  EXPECT_FALSE(article->images(1).has_meta());
  const auto& comment = article->comments(0);
  // Merging reaches nested levels as well: the id comes from the first reply_to, target_type from
  // the second, and the user's cert_scopes are joined the same way inside the comment.
  EXPECT_EQ(comment.reply_to().id(), 5);
  EXPECT_EQ(comment.reply_to().target_type(), "post");
  EXPECT_TRUE(comment.user().cert_scopes().official());
  EXPECT_EQ(comment.user().cert_scopes().cert_info().label(), "L");
  EXPECT_EQ(static_cast<int>(article->type()), 9);
  // The vote itself arrives in two parts, id in the first and title in the second; the 7 in field
  // 1 must not end up as the id.
  EXPECT_EQ(article->votes(0).vote().id(), 3);
  EXPECT_EQ(article->votes(0).vote().title(), "Poll");
}

TEST(TextPush, NestingBudget) {
  // 100 comments deep decode; the 101st fails, with one entry per level it passed.
  auto hundred = decode_news(b64(comment_chain(100)));
  ASSERT_TRUE(hundred) << hundred.error();
  // Follows the first comment at each level; the pointer stays valid because `hundred` owns the
  // whole chain.
  const text::ArticleComment* c = &hundred->comments(0);
  int depth = 1;
  while (c->comments_size() > 0) c = &c->comments(0), ++depth;
  EXPECT_EQ(depth, 100);

  auto too_deep = decode_news(b64(comment_chain(101)));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), prefix + comments_path(100) + "recursion limit reached");

  // The hundredth comment's fields have the budget 0: a user fails before any of its fields,
  // and so does skipping an undefined field; a scalar field still decodes.
  struct Case {
    std::string innermost;
    std::string error;
  };
  // The innermost comment is number 100, hence 99 levels in the paths. The user row has its own
  // field in front because it failed on entering a known field; number 21 has no name to add,
  // whether it comes as a varint or as bytes. The last row uses a varint and a string, neither of
  // which opens a new level.
  std::vector<Case> cases = {
      {ld(comment_user, ""), "ArticleComment.user: " + comments_path(99) + "recursion limit reached"},
      {varint_field(21, 1), comments_path(99) + "recursion limit reached"},
      {ld(21, "x"), comments_path(99) + "recursion limit reached"},
      {varint_field(1, 5) + ld(4, "deep"), ""},
  };
  for (const auto& k : cases) {
    auto decoded = decode_news(b64(comment_chain(100, k.innermost)));
    if (k.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), prefix + k.error);
    }
  }
  // The same user one level up decodes.
  EXPECT_TRUE(decode_news(b64(comment_chain(99, ld(comment_user, ld(3, "n"))))));
}

TEST(TextPush, MarketTimeJson) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads
  };
  // 2147483648 is 2^31, one past the int32 maximum, and 1.0 is refused as a floating point number
  // despite its whole value. The two wrong array lengths get different texts: six values are too
  // few for the struct, eight are too many. Leaving out one key fails by its name, while the extra
  // key "foo" passes.
  std::vector<Case> cases = {
      {R"({"market":"SH","trade_status":1,"timestamp":-2,"delay_trade_status":3,"delay_timestamp":4,"sub_status":5,"delay_sub_status":-2147483648,"foo":[1]})", ""},
      {R"(["SH",1,-2,3,4,5,-2147483648])", ""},
      {R"({"market":"SH","trade_status":1,"timestamp":-2,"delay_trade_status":3,"delay_timestamp":4,"sub_status":5})",
       "missing field `delay_sub_status`"},
      {R"({"market":"SH","trade_status":2147483648,"timestamp":-2,"delay_trade_status":3,"delay_timestamp":4,"sub_status":5,"delay_sub_status":6})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"market":"SH","trade_status":1.0,"timestamp":-2,"delay_trade_status":3,"delay_timestamp":4,"sub_status":5,"delay_sub_status":6})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"market":5,"trade_status":1,"timestamp":-2,"delay_trade_status":3,"delay_timestamp":4,"sub_status":5,"delay_sub_status":6})",
       "invalid type: integer `5`, expected a string"},
      {R"(["SH",1,-2,3,4,5])", "invalid length 6, expected struct MarketTime with 7 elements"},
      {R"(["SH",1,-2,3,4,5,6,7])", "invalid length 8, expected fewer elements in array"},
      {R"("SH")", "invalid type: string \"SH\", expected struct MarketTime"},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed in failing rows too, so the errors compared below come from reading
    // the record and not from broken JSON.
    auto value = util::json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto read = read_market_time_json(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(read->market(), "SH");
      EXPECT_EQ(read->timestamp(), -2);
      EXPECT_EQ(read->delay_sub_status(), -2147483648);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

TEST(TextPush, WatchlistEventsJson) {
  struct Case {
    const char* json;
    std::vector<WatchlistEvent> events;
    std::string error;
  };
  // A repeated key keeps its last value, "b" here, and objects and arrays may be mixed as elements
  // of one list. A missing operation leaves the empty string, but an empty array fails for want of
  // a group id. In the row with 1.5 the first element is good, yet the caller gets just the error.
  std::vector<Case> cases = {
      {R"([{"group_id":5}])", {{5, ""}}, ""},
      {R"([{"group_id":-1,"operation":"add","x":null},[7],[8,"del"]])", {{-1, "add"}, {7, ""}, {8, "del"}}, ""},
      {R"([{"group_id":5,"operation":"a","operation":"b"}])", {{5, "b"}}, ""},
      {R"([])", {}, ""},
      {R"([{"operation":"add"}])", {}, "missing field `group_id`"},
      {R"([[1,"a",2]])", {}, "invalid length 3, expected fewer elements in array"},
      {R"([[]])", {}, "invalid length 0, expected struct WatchlistEvent with 2 elements"},
      {R"([{"group_id":"5"}])", {}, "invalid type: string \"5\", expected i64"},
      {R"([{"group_id":5},{"group_id":1.5}])", {}, "invalid type: floating point `1.5`, expected i64"},
      {R"({"group_id":5})", {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto value = util::json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto read = read_watchlist_events_json(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, c.events) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace engine::proto

namespace engine::proto {
namespace {

// One full article, every record at least once; the escapes of texts are JSON's (the title holds
// a quote, a line break and a tab, the body a backslash and the control character 1).
TEST(TextPushDebugText, FullArticleGolden) {
  auto article = decode_news(b64(fixture("Article")));
  ASSERT_TRUE(article) << article.error();
  // Without MC_SOURCE_DIR the path starts at the working directory, so the test then has to run
  // from the source root.
  const char* root = std::getenv("MC_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "engine/proto/testdata/text/Article.debug.txt");
  std::ostringstream golden;
  golden << in.rdbuf();
  // An exact match, line breaks included. A golden file that can't be opened leaves an empty text,
  // so it fails here rather than passing unnoticed.
  EXPECT_EQ(debug_text(*article), golden.str());

  auto time = decode_market_time(b64(fixture("MarketTime")));
  ASSERT_TRUE(time);
  EXPECT_EQ(debug_text(*time),
            "MarketTime { market: \"HK\", trade_status: 108, timestamp: 1700000000, delay_trade_status: -1, "
            "delay_timestamp: -1700000000123, sub_status: 2147483647, delay_sub_status: -2147483648 }");
  // A message with nothing set still prints its fields with their defaults, so the text alone
  // doesn't tell an absent scalar from a zero one.
  EXPECT_EQ(debug_text(text::QuoteChange()),
            "QuoteChange { counter_id: \"\", name: \"\", alert_time: 0, id: 0, emotion: 0, alert_type: 0, alert_name: \"\", "
            "change_values: [], today_count: 0, lang: \"\" }");
}

}  // namespace
}  // namespace engine::proto
