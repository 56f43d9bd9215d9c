/*
 * Converts between the packed bytes of Parquet pages and levels, dictionary indices and column
 * values in memory. Fixed-width values, booleans included, gather in `out.fixed`; byte arrays put
 * their bytes in `out.heap` and the end of each in `out.offsets`. The value decoders return how
 * many bytes they took, so a caller can find what follows. The delta decoders share
 * `delta_stream`, which hands each integer to a sink, and the byte-array ones use it to read
 * lengths before the bytes. The encoders at the end write the hybrid and plain layouts that the
 * decoders here read.
 */
#include "engine-search/parquet/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "engine-search/parquet/error.h"

namespace engine_search::parquet {

// Bytes per value in memory, where a boolean takes a whole byte; 0 means the length varies from
// value to value.
std::size_t value_width(PhysicalType type, std::int32_t type_length) {
  switch (type) {
    case PhysicalType::boolean: return 1;
    case PhysicalType::int32:
    case PhysicalType::float_: return 4;
    case PhysicalType::int64:
    case PhysicalType::double_: return 8;
    case PhysicalType::int96: return 12;
    case PhysicalType::byte_array: return 0;
    // A length of zero or less gives 1, so the result is not mistaken for the 0 of a variable
    // width.
    case PhysicalType::fixed_len_byte_array: return type_length > 0 ? static_cast<std::size_t>(type_length) : 1;
  }
  return 1;
}

// For 5, `countl_zero` is 61, which leaves 3 bits.
int bit_width_of(std::uint64_t max_value) { return max_value ? 64 - std::countl_zero(max_value) : 0; }

namespace {

[[noreturn]] void fail(const std::string& why) { throw ParquetError(why); }

// Seven bits per byte, lowest group first, with the top bit set while more follow: 0x96 0x01 is 22
// + (1 << 7) = 150. `pos` ends just after the last byte read.
std::uint64_t read_uleb(Bytes data, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) fail("varint past the end of the page");
    std::uint8_t b = data[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  fail("varint too long");
}

// Signs alternate so that small magnitudes stay short: 0, 1, 2, 3 stand for 0, -1, 1, -2. For 3,
// the half is 1 and the mask is -1, and 1 ^ -1 is -2.
std::int64_t read_zigzag(Bytes data, std::size_t& pos) {
  std::uint64_t v = read_uleb(data, pos);
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// `bw` bits (up to 64) at bit offset `bit` of `data`, least significant bit first. The caller
// has checked that the bits lie inside `data`.
std::uint64_t bits_at(const std::uint8_t* data, std::size_t size, std::size_t bit, int bw) {
  if (bw == 0) return 0;
  std::size_t byte = bit >> 3;
  int shift = static_cast<int>(bit & 7);
  std::uint64_t word = 0;
  // Near the end fewer than 8 bytes remain; those missing count as zero and are not read.
  std::size_t n = std::min<std::size_t>(8, size - byte);
  for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(data[byte + i]) << (8 * i);
  std::uint64_t v = word >> shift;
  // A value that starts inside a byte can reach a ninth one: at shift 7, 60 bits need 67, so the
  // top 3 come from there. `shift` is above 0 whenever this applies, which keeps the left shift
  // below 64.
  if (shift + bw > 64 && byte + 8 < size) v |= static_cast<std::uint64_t>(data[byte + 8]) << (64 - shift);
  // Width 64 goes out unmasked, because shifting a 64-bit one by 64 is undefined.
  return bw == 64 ? v : v & ((std::uint64_t{1} << bw) - 1);
}

}  // namespace

void decode_rle_hybrid(Bytes data, int bit_width, std::size_t count, std::vector<std::uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) fail("bit width " + std::to_string(bit_width) + " above 32");
  std::size_t pos = 0;
  std::size_t left = count;
  grow_for(out, count);
  // An RLE run stores its value in whole bytes: 9 bits take 2.
  const std::size_t value_bytes = (static_cast<std::size_t>(bit_width) + 7) / 8;
  // Runs of no values leave `left` as it is but still use up header bytes, so a stream of them
  // ends in a varint error, not an endless loop.
  while (left > 0) {
    // The low bit picks the kind of run and the rest is its length: 0x03 is one bit-packed group
    // of eight, 0x10 is one value repeated 8 times.
    std::uint64_t header = read_uleb(data, pos);
    if (header & 1) {
      std::uint64_t groups = header >> 1;
      // Bounding the groups first keeps the multiplications below from overflowing.
      if (groups > data.size()) fail("bit-packed run past the end of the data");
      std::size_t values = static_cast<std::size_t>(groups) * 8;
      std::size_t take = std::min(values, left);
      // Counts just the values wanted, so a last group cut short is accepted: 5 values of 3 bits
      // need 2 bytes, though the full group has 3.
      std::size_t need = (take * bit_width + 7) / 8;
      if (need > data.size() - pos) fail("bit-packed run past the end of the data");
      std::size_t avail = std::min<std::size_t>(static_cast<std::size_t>(groups) * bit_width, data.size() - pos);
      const std::uint8_t* p = data.data() + pos;
      std::size_t at = out.size();
      out.resize(at + take);
      std::uint32_t* o = out.data() + at;
      // Whole groups of eight: a group takes `bit_width` bytes; each value is read with one
      // 8-byte load, from the data where 8 bytes are left, else from a zero-padded copy.
      const std::size_t whole = bit_width == 0 ? 0 : take / 8;
      const std::uint64_t mask = bit_width == 32 ? 0xffffffffull : (std::uint64_t{1} << bit_width) - 1;
      for (std::size_t g = 0; g < whole; ++g) {
        const std::uint8_t* src = p + g * bit_width;
        std::uint8_t padded[48] = {};
        // Each load in a group starts before byte `bit_width`, so `bit_width` + 8 bytes cover all
        // eight. At width 32 the last load spans bytes 28 to 35, well inside the padded copy.
        if (avail - g * bit_width < static_cast<std::size_t>(bit_width) + 8) {
          std::memcpy(padded, src, std::min<std::size_t>(avail - g * bit_width, 40));
          src = padded;
        }
        for (int i = 0; i < 8; ++i) {
          std::size_t bit = static_cast<std::size_t>(i) * bit_width;
          std::uint64_t word;
          // The first byte has to land in the low bits, so this load relies on a little-endian
          // machine.
          std::memcpy(&word, src + (bit >> 3), 8);
          o[g * 8 + i] = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
        }
      }
      // The last one to seven values do not fill a group and are read one by one.
      for (std::size_t i = whole * 8; i < take; ++i)
        o[i] = static_cast<std::uint32_t>(bits_at(p, avail, i * bit_width, bit_width));
      // Passes over the whole run, including values beyond `count` that were not taken.
      pos += avail;
      left -= take;
    } else {
      std::uint64_t run = header >> 1;
      if (value_bytes > data.size() - pos) fail("RLE run past the end of the data");
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < value_bytes; ++i) v |= static_cast<std::uint32_t>(data[pos + i]) << (8 * i);
      pos += value_bytes;
      // At width 3 the value sits in a full byte, so 8 would fit there but is refused. Width 32
      // skips the test, as that shift would be undefined.
      if (bit_width < 32 && (v >> bit_width)) fail("RLE value wider than its bit width");
      // A run may claim far more values than are wanted; the output grows by `left` at most.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run, left));
      out.insert(out.end(), take, v);
      left -= take;
    }
  }
}

std::size_t decode_bit_packed_msb(Bytes data, int bit_width, std::size_t count, std::vector<std::uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) fail("bit width " + std::to_string(bit_width) + " above 32");
  std::size_t need = (count * static_cast<std::size_t>(bit_width) + 7) / 8;
  if (need > data.size()) fail("bit-packed levels past the end of the page");
  grow_for(out, count);
  std::size_t bit = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    // With width 2 the byte 0x60, bits 01 10 00 00, gives 1, 2, 0, 0.
    for (int b = 0; b < bit_width; ++b, ++bit) v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1);
    out.push_back(v);
  }
  return need;
}

std::size_t decode_plain(Bytes data, std::size_t count, Values& out) {
  // Has to come before the width branch: booleans are bits in the page but one byte each in
  // `out.fixed`.
  if (out.type == PhysicalType::boolean) {
    std::size_t need = (count + 7) / 8;
    if (need > data.size()) fail("PLAIN booleans past the end of the page");
    std::size_t base = out.fixed.size();
    out.fixed.resize(base + count);
    for (std::size_t i = 0; i < count; ++i) out.fixed[base + i] = (data[i >> 3] >> (i & 7)) & 1;
    return need;
  }
  if (out.width) {
    // Dividing the data size avoids the overflow that `count * out.width` could have.
    if (count > data.size() / out.width) fail("PLAIN values past the end of the page");
    std::size_t n = count * out.width;
    out.fixed.insert(out.fixed.end(), data.begin(), data.begin() + n);
    return n;
  }
  // Even an empty byte array has a 4-byte length, which bounds `count` before room is reserved for
  // the offsets.
  if (count > data.size() / 4) fail("PLAIN byte arrays past the end of the page");
  // The lengths first, so the values' bytes are sized once and copied without growing.
  std::size_t pos = 0;
  const std::size_t first = out.offsets.size();
  std::size_t end = out.heap.size();
  grow_for(out.offsets, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (data.size() - pos < 4) fail("PLAIN byte array length past the end of the page");
    // The top byte is cast before its shift, since 24 places could push it into the sign bit of an
    // `int`.
    std::uint32_t len = data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
    pos += 4;
    if (len > data.size() - pos) fail("PLAIN byte array past the end of the page");
    end += len;
    out.offsets.push_back(end);
    pos += len;
  }
  std::size_t at = out.heap.size();
  out.heap.resize(end);
  // The second pass walks the same bytes again without checks, as the first has verified each
  // length.
  pos = 0;
  for (std::size_t i = first; i < out.offsets.size(); ++i) {
    // Reads the offset before the first new one, so `out.offsets` must already hold its starting
    // entry when this decoder is called.
    std::size_t len = out.offsets[i] - out.offsets[i - 1];
    std::memcpy(out.heap.data() + at, data.data() + pos + 4, len);
    at += len;
    pos += 4 + len;
  }
  return pos;
}

namespace {

// Decodes a DELTA_BINARY_PACKED stream of exactly `count` values into `sink(value)`.
template <class Sink>
std::size_t delta_stream(Bytes data, std::size_t count, Sink sink) {
  std::size_t pos = 0;
  std::uint64_t block_size = read_uleb(data, pos);
  std::uint64_t miniblocks = read_uleb(data, pos);
  std::uint64_t total = read_uleb(data, pos);
  std::uint64_t value = static_cast<std::uint64_t>(read_zigzag(data, pos));
  // These rules make each miniblock a multiple of 32 values; a block of 128 in 4 miniblocks gives
  // 32 each.
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0)
    fail("DELTA_BINARY_PACKED: bad block layout");
  if (total != count)
    fail("DELTA_BINARY_PACKED: holds " + std::to_string(total) + " values where " + std::to_string(count) +
         " were expected");
  if (total == 0) return pos;
  // The first value stands in the header, so the blocks carry `count` - 1 deltas.
  sink(value);
  std::size_t left = count - 1;
  const std::size_t per_mini = block_size / miniblocks;
  while (left > 0) {
    // Deltas are stored as their distance above the smallest in the block. For 7, 5, 6 the deltas
    // are -2 and 1, the minimum is -2, and 0 and 3 are packed in 2 bits.
    std::uint64_t min_delta = static_cast<std::uint64_t>(read_zigzag(data, pos));
    if (miniblocks > data.size() - pos) fail("DELTA_BINARY_PACKED: block past the end of the data");
    const std::uint8_t* widths = data.data() + pos;
    // One width byte is present for each miniblock, even those at the end of the last block that
    // hold no values.
    pos += miniblocks;
    // Stops once the values are done, so `pos` ends right after the last miniblock used; the
    // byte-array decoders rely on that to find the next section.
    for (std::size_t m = 0; m < miniblocks && left > 0; ++m) {
      int bw = widths[m];
      if (bw > 64) fail("DELTA_BINARY_PACKED: bit width " + std::to_string(bw) + " above 64");
      // Exact, because 32 values of any width fill whole bytes: at 5 bits they take 20.
      std::size_t bytes = per_mini * bw / 8;
      if (bytes > data.size() - pos) fail("DELTA_BINARY_PACKED: miniblock past the end of the data");
      const std::uint8_t* p = data.data() + pos;
      // The last miniblock is padded to its full length, so fewer values may be taken than the
      // bytes skipped below would hold.
      std::size_t take = std::min(per_mini, left);
      for (std::size_t i = 0; i < take; ++i) {
        value += min_delta + bits_at(p, bytes, i * bw, bw);  // wraps, as the format intends
        sink(value);
      }
      pos += bytes;
      left -= take;
    }
  }
  return pos;
}

}  // namespace

std::size_t decode_delta_binary_packed(Bytes data, std::size_t count, Values& out) {
  if (out.type != PhysicalType::int32 && out.type != PhysicalType::int64)
    fail("DELTA_BINARY_PACKED on a column that is neither INT32 nor INT64");
  grow_for(out.fixed, count * out.width);
  bool is32 = out.type == PhysicalType::int32;
  return delta_stream(data, count, [&](std::uint64_t v) {
    std::uint8_t b[8];
    // Lowest byte first; INT32 keeps the lower four, so its sums wrap at 32 bits.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.fixed.insert(out.fixed.end(), b, b + (is32 ? 4 : 8));
  });
}

namespace {
// The lengths come back unchecked and may be negative, so callers test each before use. `pos` is
// set to the first byte after the stream.
std::vector<std::int64_t> delta_lengths(Bytes data, std::size_t count, std::size_t& pos) {
  std::vector<std::int64_t> lengths;
  lengths.reserve(count);
  pos = delta_stream(data, count, [&](std::uint64_t v) { lengths.push_back(static_cast<std::int64_t>(v)); });
  return lengths;
}
}  // namespace

std::size_t decode_delta_length_byte_array(Bytes data, std::size_t count, Values& out) {
  if (out.width) fail("DELTA_LENGTH_BYTE_ARRAY on a column that is not BYTE_ARRAY");
  std::size_t pos = 0;
  auto lengths = delta_lengths(data, count, pos);
  for (auto len : lengths) {
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    if (len < 0 || static_cast<std::uint64_t>(len) > data.size() - pos) fail("DELTA_LENGTH_BYTE_ARRAY: value past the end of the data");
    out.heap.insert(out.heap.end(), data.begin() + pos, data.begin() + pos + len);
    out.offsets.push_back(out.heap.size());
    pos += static_cast<std::size_t>(len);
  }
  return pos;
}

std::size_t decode_delta_byte_array(Bytes data, std::size_t count, Values& out, std::size_t max_bytes) {
  if (out.type != PhysicalType::byte_array && out.type != PhysicalType::fixed_len_byte_array)
    fail("DELTA_BYTE_ARRAY on a column that is not a byte array");
  std::size_t pos = 0;
  auto prefixes = delta_lengths(data, count, pos);
  std::size_t spos = 0;
  // `spos` counts from the start of the subspan, so it is added to `pos` to reach the suffix
  // bytes.
  auto suffixes = delta_lengths(data.subspan(pos), count, spos);
  pos += spos;
  std::string previous;
  std::size_t produced = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto pre = prefixes[i];
    auto suf = suffixes[i];
    // `previous` starts empty, so the first value must have a prefix of 0.
    if (pre < 0 || static_cast<std::uint64_t>(pre) > previous.size()) fail("DELTA_BYTE_ARRAY: prefix longer than the previous value");
    if (suf < 0 || static_cast<std::uint64_t>(suf) > data.size() - pos) fail("DELTA_BYTE_ARRAY: value past the end of the data");
    // Keeps the shared front and adds the new tail: after "apple", prefix 4 and suffix "y" make
    // "apply".
    previous.resize(static_cast<std::size_t>(pre));
    previous.append(reinterpret_cast<const char*>(data.data()) + pos, static_cast<std::size_t>(suf));
    pos += static_cast<std::size_t>(suf);
    produced += previous.size();
    // Shared prefixes let a small page expand greatly: repeating a 1000-byte value needs no
    // further suffix bytes. The running total is therefore checked before each value is stored.
    if (produced > max_bytes) fail("DELTA_BYTE_ARRAY: values larger than the page limit");
    if (out.width && previous.size() != out.width) fail("DELTA_BYTE_ARRAY: value of the wrong length");
    out.push_raw(previous);
  }
  return pos;
}

std::size_t decode_byte_stream_split(Bytes data, std::size_t count, Values& out) {
  if (!out.width || out.type == PhysicalType::boolean || out.type == PhysicalType::int96)
    fail("BYTE_STREAM_SPLIT on a column of a variable or unsupported width");
  std::size_t k = out.width;
  if (count > data.size() / k) fail("BYTE_STREAM_SPLIT values past the end of the page");
  std::size_t base = out.fixed.size();
  out.fixed.resize(base + count * k);
  // The page holds byte 0 of every value, then byte 1 of every value, and so on. With 3 values,
  // byte 1 of value 2 is at 1 * 3 + 2 = 5.
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t b = 0; b < k; ++b) out.fixed[base + i * k + b] = data[b * count + i];
  return count * k;
}

// Eight or more equal values become an RLE run and the rest go out in bit-packed groups of eight.
// `bw` has to fit the largest value, since packed values are masked to that width.
void encode_rle_hybrid(std::span<const std::uint32_t> v, int bw, std::vector<std::uint8_t>& out) {
  auto uleb = [&](std::uint64_t x) {
    while (x >= 0x80) out.push_back(static_cast<std::uint8_t>(x | 0x80)), x >>= 7;
    out.push_back(static_cast<std::uint8_t>(x));
  };
  const std::size_t n = v.size();
  const std::size_t value_bytes = (static_cast<std::size_t>(bw) + 7) / 8;
  auto run_at = [&](std::size_t i) {
    std::size_t j = i + 1;
    while (j < n && v[j] == v[i]) ++j;
    return j - i;
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = run_at(i);
    if (run >= 8) {
      uleb(static_cast<std::uint64_t>(run) << 1);
      for (std::size_t b = 0; b < value_bytes; ++b) out.push_back(static_cast<std::uint8_t>(v[i] >> (8 * b)));
      i += run;
      continue;
    }
    std::size_t start = i, groups = 0;
    // At 63 groups the header is 63 << 1 | 1 = 127, the largest that fits in one varint byte.
    while (i < n && groups < 63) {
      // Long runs are looked for at group boundaries, so one that starts inside a group has its
      // first values packed with that group.
      if (i > start && run_at(i) >= 8) break;
      i += 8;
      ++groups;
    }
    // The last group may reach past the input: from 0 with 10 values `i` gets to 16 and is set
    // back to 10. The six missing values are packed as zeros, which a decoder given the count
    // drops.
    i = std::min(i, n);
    uleb(static_cast<std::uint64_t>(groups) << 1 | 1);
    std::size_t at = out.size();
    out.resize(at + groups * bw);
    // Values go in from the low bits up; whole bytes leave from the bottom as they fill. Eight
    // values of bw bits end on a byte boundary, so nothing is left over.
    const std::uint64_t mask = (std::uint64_t{1} << bw) - 1;
    std::uint64_t bits = 0;
    int held = 0;
    for (std::size_t k = start; k < start + groups * 8; ++k) {
      // With `bw` 3, the values 1, 2, 3 build 1 + 16 + 192 = 0xD1; that byte leaves and one bit
      // stays held. At most 7 + 32 bits are held, so 64 are enough.
      bits |= ((k < n ? v[k] : 0) & mask) << held;
      held += bw;
      for (; held >= 8; held -= 8, bits >>= 8) out[at++] = static_cast<std::uint8_t>(bits);
    }
  }
}

void encode_plain(const Values& values, std::size_t first, std::size_t count, std::vector<std::uint8_t>& out) {
  if (values.type == PhysicalType::boolean) {
    std::size_t base = out.size();
    // New bytes start at zero, so just the true values need a bit set: true, false, true gives 5.
    out.resize(base + (count + 7) / 8);
    for (std::size_t i = 0; i < count; ++i)
      if (values.fixed[first + i]) out[base + (i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
    return;
  }
  if (values.width) {
    // `first` and `count` are in values, so both are scaled by the width.
    auto b = values.fixed.begin() + first * values.width;
    out.insert(out.end(), b, b + count * values.width);
    return;
  }
  std::size_t at = out.size();
  // Four length bytes per value plus the span of heap bytes they cover: "ab" and "c" take 8 + 3 =
  // 11.
  out.resize(at + 4 * count + (values.offsets[first + count] - values.offsets[first]));
  for (std::size_t i = first; i < first + count; ++i) {
    auto s = values.bytes_at(i);
    auto len = static_cast<std::uint32_t>(s.size());
    for (int b = 0; b < 4; ++b) out[at++] = static_cast<std::uint8_t>(len >> (8 * b));
    // An empty value may come with a null pointer, which `memcpy` must not be given even for 0
    // bytes.
    if (len) std::memcpy(out.data() + at, s.data(), len);
    at += len;
  }
}

}  // namespace engine_search::parquet
