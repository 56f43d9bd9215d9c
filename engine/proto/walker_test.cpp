// The walker's quick way through valid input against its full rules: on every fixture and on
// every small damage to one (a byte changed, the input cut short, a packed list or a nested
// length made wrong), both give the same answer: the same acceptance, the same flags, the same
// error text.
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "engine/proto/descriptors.h"
#include "engine/proto/test_bytes.h"
#include "engine/proto/test_fixtures.h"
#include "engine/proto/walker_impl.h"

namespace engine::proto {
namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;
using testing::fixture_type;
using testing::hex_bytes;
using testing::read_file;
using testing::testdata;

struct Fixture {
  std::string name;
  const pb::Descriptor* type;
  std::string bytes;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const auto& entry : fs::directory_iterator(testdata())) {
    if (entry.path().extension() != ".bin") continue;
    std::string name = entry.path().stem().string();
    const pb::Descriptor* type = fixture_type(name);
    if (type != nullptr) out.push_back({name, type, read_file(entry.path())});
  }
  return out;
}

// Empty when the two agree; else what differs.
std::string disagreement(const pb::Descriptor& type, std::string_view bytes) {
  const auto quick = walk(type, bytes);
  const auto full = walk_in_full(type, bytes);
  if (quick.has_value() != full.has_value())
    return quick ? "accepted, the full rules say " + full.error().message : "refused: " + quick.error().message;
  if (!quick) return quick.error().message == full.error().message ? "" : quick.error().message + " / " + full.error().message;
  if (quick->unknown_fields != full->unknown_fields) return "unknown fields flag differs";
  if (quick->nesting != full->nesting)
    return "nesting " + std::to_string(quick->nesting) + " / " + std::to_string(full->nesting);
  return "";
}

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(QuickWalk, AgreesWithTheFullRulesOnEveryFixtureAndEveryDamageToIt) {
  const auto all = fixtures();
  ASSERT_GE(all.size(), 30u);
  int accepted = 0;
  int checked = 0;
  for (const Fixture& f : all) {
    ASSERT_EQ(disagreement(*f.type, f.bytes), "") << f.name;
    ASSERT_TRUE(walk(*f.type, f.bytes)) << f.name;
    // Two copies back to back: a valid message as well (the later fields win).
    ASSERT_EQ(disagreement(*f.type, f.bytes + f.bytes), "") << f.name << " twice";
    for (std::size_t cut = 0; cut < f.bytes.size(); ++cut) {
      const std::string_view head = std::string_view(f.bytes).substr(0, cut);
      ASSERT_EQ(disagreement(*f.type, head), "") << f.name << " cut at " << cut << ": " << hex_of(head);
      ++checked;
    }
    for (std::size_t at = 0; at < f.bytes.size(); ++at) {
      const auto original = static_cast<unsigned char>(f.bytes[at]);
      for (unsigned value : {0x00u, 0x01u, 0x02u, 0x07u, 0x0au, 0x7fu, 0x80u, 0xc3u, 0xffu, original ^ 0x01u,
                             original ^ 0x80u, original + 1u, original - 1u}) {
        std::string damaged = f.bytes;
        damaged[at] = static_cast<char>(value & 0xff);
        const std::string why = disagreement(*f.type, damaged);
        ASSERT_EQ(why, "") << f.name << " byte " << at << " set to " << (value & 0xff) << ": " << hex_of(damaged);
        accepted += walk(*f.type, damaged).has_value() ? 1 : 0;
        ++checked;
      }
    }
  }
  // The damage reaches both answers: much of it is still valid, much is not.
  EXPECT_GT(accepted, checked / 10);
  EXPECT_LT(accepted, checked - checked / 10);
}

// Hand-made inputs at the edges of what the quick way takes.
TEST(QuickWalk, AgreesWithTheFullRulesAtTheEdges) {
  const pb::Descriptor* detail = find_message_descriptor("zq.quote.gateway.QuoteDetail");
  const pb::Descriptor* request = find_message_descriptor("zq.quote.gateway.GetStocksFieldsRequest");
  const pb::Descriptor* stock = find_message_descriptor("zq.quote.gateway.StockDetail");
  const pb::Descriptor* article = find_message_descriptor("text_push.Article");
  ASSERT_NE(detail, nullptr);
  ASSERT_NE(request, nullptr);
  ASSERT_NE(stock, nullptr);
  ASSERT_NE(article, nullptr);
  struct Case {
    const pb::Descriptor* type;
    const char* hex;
  };
  const Case cases[] = {
      {detail, ""},
      {detail, "0a 03 41 42 43"},                    // a short text
      {detail, "0a 03 41 c3 28"},                    // a text that is not UTF-8
      {detail, "0a 0a 41 42 43 44 45 46 47 48 c3 a9"},  // a long text with a two-byte letter
      {detail, "0a 04 41 42 43"},                    // a text past the end
      {detail, "8a 00 03 41 42 43"},                 // field 1 in a two-byte key
      {detail, "80 80 80 80 10 01"},                 // a key above 2^32 - 1
      {detail, "0e 01"},                             // wire type 6
      {detail, "00 01"},                             // tag 0
      {detail, "f8 ff 03 01"},                       // a three-byte key of an unknown field
      {detail, "a0 1f 01"},                          // an unknown varint field in a two-byte key
      {detail, "0b 0c"},                             // a group
      {detail, "ff ff ff ff ff ff ff ff ff 7f"},     // a varint key of ten bytes
      {request, "0a 02 08 01"},
      {request, "12 03 01 02 03"},                   // a packed list of numbers
      {request, "12 03 01 82 80"},                   // a packed number cut off by its list's end
      {request, "12 02 01"},                         // a packed list past the end
      {request, "12 0b ff ff ff ff ff ff ff ff ff 02 01"},  // a ten-byte number that overflows
      {stock, "ba 01 05 08 01 22 01 31"},             // a depth row
      {stock, "ba 01 04 08 01 22 01 31"},             // a depth row's field running past the row
      {stock, "a2 01 02 08 01"},                      // a number field sent as a length
      // Texts at the size where the one-word ASCII check ends, and at the input's end.
      {detail, "0a 08 41 42 43 44 45 46 47 48 18 01"},   // eight ASCII bytes
      {detail, "0a 08 41 42 43 44 45 46 47 c3 18 01"},   // the eighth byte starts a letter it lacks
      {detail, "0a 09 41 42 43 44 45 46 47 48 c3 18 01"},  // so does the ninth
      {detail, "18 01 0a 08 41 42 43 44 45 46 47 48"},   // eight bytes that end the input
      {detail, "18 01 0a 07 41 42 43 44 45 46 c3"},      // seven that end it badly
      // Depth rows: a message with no message fields, read in a loop of its own.
      {stock, "ba 01 00"},                                           // an empty row
      {stock, "ba 01 05 18 e8 07 08 01"},                            // a two-byte number
      {stock, "ba 01 02 18 e8 07"},                                  // a number running past the row
      {stock, "ba 01 03 18 e8 07"},                                  // a two-byte number ending the input
      {stock, "ba 01 03 18 80 80 01"},                               // a three-byte one past the row
      {stock, "ba 01 07 22 05 33 30 30 2e 31 ba 01 02 08 02"},       // two rows, one after the other
      {stock, "ba 01 04 22 02 c3 a9"},                               // a price with a two-byte letter
      {stock, "ba 01 04 22 02 c3 28"},                               // a price that is not UTF-8
      {stock, "ba 01 04 22 03 41 42 43"},                            // a price running past the row
      {stock, "ba 01 0a 22 08 41 42 43 44 45 46 47 48"},             // a row's text ending the input
      {stock, "ba 01 02 10 01 ba 01 02 28 01"},                      // unknown fields in rows
      {stock, "ba 01 02 20 01"},                                     // a text field sent as a number
      // A subject: such a message with fields past 15, so keys of two bytes, and a packed list.
      {article, "8a 04 05 82 01 02 41 42"},                          // a two-byte key inside it
      {article, "8a 04 03 08 01 82"},                                // a two-byte key cut by its end
      {article, "8a 04 02 82 00"},                                   // tag 0 in a key of two bytes
      {article, "8a 04 06 08 01 5a 02 01 02"},                       // a packed list after a number
      {article, "8a 04 06 5a 02 01 02 1a 00"},                       // a text after the packed list
      {article, "8a 04 04 5a 02 01 82"},                             // a packed number cut by the list's end
      {article, "8a 04 03 f8 07 01"},                                // an unknown field, a two-byte key
      {article, "8a 04 02 78 01"},                                   // a text field sent as a number
  };
  for (const Case& c : cases) {
    const std::string bytes = hex_bytes(c.hex);
    EXPECT_EQ(disagreement(*c.type, bytes), "") << c.type->name() << ": " << c.hex;
  }
}

}  // namespace
}  // namespace engine::proto
