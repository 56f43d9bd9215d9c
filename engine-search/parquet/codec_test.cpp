#include "engine-search/parquet/codec.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine-search/parquet/error.h"

namespace engine_search::parquet {
namespace {

using B = std::vector<std::uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }

B ours(std::string_view s) {
  B out;
  gzip_compress(bytes(s), 6, out);
  return out;
}

// A member as zlib writes it: gzip (with a name, a comment and a header check when asked) or the
// zlib wrapper.
// `s` deflated by zlib itself; `window_bits` picks the wrapper (gzip, zlib or none).
B deflated(std::string_view s, int window_bits, gz_header* header = nullptr) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header) EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
  B out(deflateBound(&z, s.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

B zlib_member(std::string_view s, bool gzip, bool named = false) {
  gz_header h{};
  char name[] = "page.bin", comment[] = "written elsewhere";
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.hcrc = 1;
  return deflated(s, gzip ? 15 + 16 : 15, named ? &h : nullptr);
}

B raw_deflate(std::string_view s) { return deflated(s, -15); }

B cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What zlib's own inflate makes of one gzip member, requiring it to end exactly at the last byte.
std::string zlib_inflate(const B& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[1 << 14];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
  inflateEnd(&z);
  return out;
}

// A GZIP page inflates to exactly the size its header declares. Members of either wrapper may
// follow one another, with zero padding after the last; anything else after a member, a member
// cut short or damaged, or a size other than the declared one makes the page corrupt.
TEST(CodecTest, GzipPages) {
  struct Case {
    const char* name;
    B page;
    std::size_t size;
    const char* want;  // the page's bytes, or nullptr for a corrupt page
  };
  B abc = ours("abc");
  auto damaged = [](B b, std::size_t from_end, std::uint8_t flip) {
    b[b.size() - from_end] ^= flip;
    return b;
  };
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "row " + std::to_string(i * 7919 % 1000) + ";";
  B long_page = ours(long_text);
  const Case cases[] = {
      {"one member of ours", abc, 3, "abc"},
      {"a gzip member of zlib's", zlib_member("abc", true), 3, "abc"},
      {"a named member with a comment and a header check", zlib_member("abc", true, true), 3, "abc"},
      {"the zlib wrapper", zlib_member("abc", false), 3, "abc"},
      {"members back to back", cat(ours("ab"), zlib_member("cd", true)), 4, "abcd"},
      {"a gzip member, then a zlib one", cat(ours("ab"), zlib_member("cd", false)), 4, "abcd"},
      {"zero padding after the last member", cat(abc, B(5, 0)), 3, "abc"},
      {"an empty member for an empty page", ours(""), 0, ""},
      {"an empty member between two", cat(cat(ours("a"), ours("")), ours("bc")), 3, "abc"},
      {"declared one byte more", abc, 4, nullptr},
      {"declared one byte less", abc, 2, nullptr},
      {"the second member runs past the declared size", cat(ours("ab"), ours("cd")), 3, nullptr},
      {"a large page declared one byte less", long_page, long_text.size() - 1, nullptr},
      {"text after the member", cat(abc, bytes("xyz")), 3, nullptr},
      {"one stray byte after the member", cat(abc, B{7}), 3, nullptr},
      {"padding, then text", cat(cat(abc, B(3, 0)), bytes("xyz")), 3, nullptr},
      {"length field cut off", B(abc.begin(), abc.end() - 4), 3, nullptr},
      {"cut inside the compressed data", B(long_page.begin(), long_page.begin() + long_page.size() / 2), long_text.size(), nullptr},
      {"damaged check value", damaged(abc, 6, 0x01), 3, nullptr},
      {"damaged length field", damaged(abc, 2, 0x01), 3, nullptr},
      {"no bytes at all", B{}, 0, nullptr},
      {"zeros only", B(8, 0), 0, nullptr},
      {"raw deflate without a wrapper", raw_deflate("abc"), 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    B out{9, 9};
    if (c.want) {
      ASSERT_NO_THROW(decompress(Codec::gzip, c.page, c.size, out));
      EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
    } else {
      try {
        decompress(Codec::gzip, c.page, c.size, out);
        ADD_FAILURE() << "read as good";
      } catch (const ParquetError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("GZIP page: ", 0), 0u) << e.what();
      }
    }
  }
}

// What we write is one gzip member that zlib's inflate reads to the same bytes, for empty,
// tiny, repetitive and incompressible pages.
TEST(CodecTest, OurGzipMembersInflateElsewhere) {
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(random());
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "ST/HK/" + std::to_string(i) + " Holdings Group;";
  for (const std::string& s : {std::string(), std::string("x"), text, noise}) {
    SCOPED_TRACE(s.size());
    B page = ours(s);
    ASSERT_GE(page.size(), 18u);
    EXPECT_EQ(page[0], 0x1f);
    EXPECT_EQ(page[1], 0x8b);
    EXPECT_EQ(zlib_inflate(page), s);
    B out;
    decompress(Codec::gzip, page, s.size(), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), s);
  }
  // Appended after what the buffer already holds.
  B out = bytes("head");
  gzip_compress(bytes("tail"), 6, out);
  EXPECT_EQ(zlib_inflate(B(out.begin() + 4, out.end())), "tail");
}

// Threads packing and unpacking at once each get the right bytes back.
TEST(CodecTest, ThreadsPackAndUnpackApart) {
  std::vector<std::string> inputs;
  for (int t = 0; t < 4; ++t) {
    std::string s;
    for (int i = 0; s.size() < 200000; ++i) s += std::to_string(t) + ":" + std::to_string(i * (t + 3)) + ",";
    inputs.push_back(std::move(s));
  }
  std::vector<int> good(inputs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < inputs.size(); ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 8; ++round) {
          B page = ours(inputs[t]), out;
          decompress(Codec::gzip, page, inputs[t].size(), out);
          good[t] += std::string(out.begin(), out.end()) == inputs[t];
        }
      });
  }
  for (int g : good) EXPECT_EQ(g, 8);
}

}  // namespace
}  // namespace engine_search::parquet
