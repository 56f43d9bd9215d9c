#include "traybar/core/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace traybar::core {
namespace {

// Records lines as they are and dropped lines as "!" + message.
struct Recorder : LineSink {
  void onLine(std::string_view line) override { got.emplace_back(line); }
  void onBadLine(std::string_view message) override { got.push_back("!" + std::string(message)); }
  std::vector<std::string> got;
};

const std::string kBadUtf8 = "!" + std::string(LineReader::kInvalidUtf8Message);
const std::string kTooLong = "!" + std::string(LineReader::kTooLongMessage);

std::vector<std::string> readInChunks(const std::vector<std::string>& chunks, bool finish = true) {
  LineReader reader;
  Recorder rec;
  for (const auto& c : chunks) reader.feed(c, rec);
  if (finish) reader.finish(rec);
  return rec.got;
}

TEST(LineReader, LinesAreCompleteOnlyAtTheirLineBreakOrTheEnd) {
  using L = std::vector<std::string>;
  const struct {
    std::vector<std::string> chunks;
    L lines;
  } cases[] = {
      {{"cleanQuoteText\nupdateNameImage|AAPL\n"}, L{"cleanQuoteText", "updateNameImage|AAPL"}},
      {{"updateNameIm", "age|AAPL\n"}, L{"updateNameImage|AAPL"}},  // one command in two writes
      {{"a\n\nb\n"}, L{"a", "", "b"}},                            // an empty line is a line
      {{"a\r\n"}, L{"a\r"}},
      {{"tail without break"}, L{"tail without break"}},           // completed by the end of input
      {{"a\n", "", "b"}, L{"a", "b"}},
      {{"\n"}, L{""}},
      {{}, L{}},
      // A character cut between two reads is whole again in its line.
      {{"updateNameImage|\xE2\x82", "\xAC\n"}, L{"updateNameImage|\xE2\x82\xAC"}},
      // Only the bad line is dropped; its neighbours in the same chunk are read.
      {{"a\nb\xFF\nc\n"}, L{"a", kBadUtf8, "c"}},
      {{"a\xE2\x82"}, L{kBadUtf8}},  // cut short by the end of input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    EXPECT_EQ(readInChunks(c.chunks), c.lines);
  }
}

TEST(LineReader, OneByteReadsGiveTheSameLines) {
  const std::string input = "updateQuoteText|1|rgba(0,0,0,1)|2|x\n\nupdateNameImage|\xC3\xA9\nlast";
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(readInChunks(bytes), readInChunks({input}));
  EXPECT_EQ(readInChunks(bytes).size(), 4u);
}

TEST(LineReader, AnUnfinishedLineWaitsForTheNextRead) {
  LineReader reader;
  Recorder rec;
  reader.feed("a\nupdateNam", rec);
  EXPECT_EQ(rec.got, std::vector<std::string>{"a"});
  EXPECT_EQ(reader.pending(), 9u);
}

TEST(LineReader, AnOverLongLineIsSkippedToItsLineBreakWithoutBeingKept) {
  const std::string limit(LineReader::kMaxLineBytes, 'A');
  // Exactly at the limit is kept.
  auto lines = readInChunks({limit.substr(0, 1000), limit.substr(1000) + "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineReader::kMaxLineBytes);
  EXPECT_EQ(lines[1], "next");

  // One byte more, arriving in pieces: the held bytes are let go at once.
  LineReader reader;
  Recorder rec;
  reader.feed("cleanQuoteText\n" + limit, rec);
  EXPECT_EQ(reader.pending(), LineReader::kMaxLineBytes);
  reader.feed("B", rec);
  EXPECT_EQ(reader.pending(), 0u);
  for (int i = 0; i < 4; ++i) reader.feed(limit, rec);  // still the same line
  EXPECT_EQ(reader.pending(), 0u);
  reader.feed("tail\nupdateNameImage|X\n", rec);
  EXPECT_EQ(rec.got, (std::vector<std::string>{"cleanQuoteText", kTooLong, "updateNameImage|X"}));

  // An over-long line cut by the end of input is reported then.
  EXPECT_EQ(readInChunks({limit, "B"}), std::vector<std::string>{kTooLong});
}

}  // namespace
}  // namespace traybar::core
