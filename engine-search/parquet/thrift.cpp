/*
 * Decodes and encodes Thrift compact values over a byte span and a byte vector. Both sides keep a
 * stack with the last field id of each open struct, because a field header usually stores just the
 * difference from the previous id. A caller opens a struct, takes a header, reads or skips exactly
 * that value, and repeats until the stop byte. The reader moves one position forward through the
 * input and throws ThriftError on bad data, leaving its position and nesting where they were at
 * that moment.
 */
#include "engine-search/parquet/thrift.h"

#include <bit>
#include <cstring>

namespace engine_search::parquet {

std::uint8_t ThriftReader::byte() {
  if (pos_ >= data_.size()) throw ThriftError("thrift: unexpected end of data");
  return data_[pos_++];
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: 0x80 0x01 gives
// 0 + (1 << 7) = 128. The shift reaches 63 at most, so a value has no more than ten bytes.
std::uint64_t ThriftReader::read_varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    std::uint8_t b = byte();
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  throw ThriftError("thrift: varint too long");
}

// Undoes the zigzag mapping, in which the low bit is the sign: 4 gives 2, and 5 gives 2 ^ -1 = -3.
static std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void ThriftReader::enter() {
  // Counts every open container, the outermost struct too: 64 may be open and the next one throws.
  // This also bounds the recursion of skip_value.
  if (++depth_ > max_depth) throw ThriftError("thrift: nesting too deep");
}

void ThriftReader::begin_struct() {
  enter();
  // Ids start from 0 in each struct. The outer struct's last id stays below on the stack, so its
  // deltas go on correctly after the nested one ends.
  last_ids_.push_back(0);
}

// Reads nothing: the stop byte has already been taken by the next_field call that returned no
// field.
void ThriftReader::end_struct() {
  last_ids_.pop_back();
  leave();
}

std::optional<FieldHeader> ThriftReader::next_field() {
  std::uint8_t b = byte();
  if (b == 0) return std::nullopt;
  auto type = static_cast<TType>(b & 0x0f);
  if (b & 0x0f) {
    if ((b & 0x0f) > 12) throw ThriftError("thrift: unknown field type " + std::to_string(b & 0x0f));
  }
  std::int16_t id;
  // The high nibble is the distance from the last id: 0x35 after id 32 is id 35 of type 5. A
  // nibble of 0 means that the id follows in full as a zigzag varint.
  if (std::uint8_t delta = b >> 4) {
    id = static_cast<std::int16_t>(last_ids_.back() + delta);
  } else {
    std::int64_t v = unzigzag(read_varint());
    if (v < INT16_MIN || v > INT16_MAX) throw ThriftError("thrift: field id out of range");
    id = static_cast<std::int16_t>(v);
  }
  // Kept for skipped fields as well, since the next delta counts from this id whether or not the
  // caller knew the field.
  last_ids_.back() = id;
  return FieldHeader{id, type};
}

// Takes no bytes, because the header's type code is itself the value.
bool ThriftReader::field_bool(const FieldHeader& f) const {
  if (f.type == TType::bool_true) return true;
  if (f.type == TType::bool_false) return false;
  throw ThriftError("thrift: expected a boolean field");
}

std::int8_t ThriftReader::read_byte() { return static_cast<std::int8_t>(byte()); }

std::int16_t ThriftReader::read_i16() {
  std::int64_t v = unzigzag(read_varint());
  if (v < INT16_MIN || v > INT16_MAX) throw ThriftError("thrift: i16 out of range");
  return static_cast<std::int16_t>(v);
}

std::int32_t ThriftReader::read_i32() {
  std::int64_t v = unzigzag(read_varint());
  // Checked at 64 bits before narrowing, so a value that is too large throws instead of wrapping.
  if (v < INT32_MIN || v > INT32_MAX) throw ThriftError("thrift: i32 out of range");
  return static_cast<std::int32_t>(v);
}

std::int64_t ThriftReader::read_i64() { return unzigzag(read_varint()); }

double ThriftReader::read_double() {
  if (remaining() < 8) throw ThriftError("thrift: unexpected end of data");
  std::uint64_t bits = 0;
  // Built from the lowest byte up by shifts, so the result doesn't depend on the host's byte
  // order.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

// The span points into the reader's input and is valid only as long as those bytes are.
std::span<const std::uint8_t> ThriftReader::read_binary_view() {
  std::uint64_t n = read_varint();
  // Compared with the bytes left, not as pos_ + n, which a huge n could overflow.
  if (n > remaining()) throw ThriftError("thrift: binary length past the end of data");
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::string ThriftReader::read_string() {
  auto v = read_binary_view();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

bool ThriftReader::read_bool_element() { return byte() == 1; }

ListHeader ThriftReader::read_list_header() {
  std::uint8_t b = byte();
  std::uint64_t size = b >> 4;
  // 0x25 holds size 2 and type i32 in one byte. A high nibble of 15 is a marker: the real size
  // follows as a varint.
  if (size == 15) size = read_varint();
  auto element = static_cast<TType>(b & 0x0f);
  // Some writers give an empty list no element type.
  if ((b & 0x0f) > 12 || (element == TType::stop && size > 0)) throw ThriftError("thrift: unknown list element type");
  if (size > remaining()) throw ThriftError("thrift: list size past the end of data");
  return ListHeader{element, static_cast<std::uint32_t>(size)};
}

void ThriftReader::skip(TType type) { skip_value(type); }

// Moves past a value without building it. It has to consume the exact length, or the next field
// header is read from the middle of this value.
void ThriftReader::skip_value(TType type) {
  switch (type) {
    case TType::bool_true:
    case TType::bool_false:
      return;  // a field's boolean lives in its header
    case TType::byte:
      byte();
      return;
    case TType::i16:
    case TType::i32:
    case TType::i64:
      read_varint();
      return;
    case TType::double_:
      if (remaining() < 8) throw ThriftError("thrift: unexpected end of data");
      pos_ += 8;
      return;
    case TType::binary:
      read_binary_view();
      return;
    case TType::list:
    case TType::set: {
      enter();
      auto h = read_list_header();
      for (std::uint32_t i = 0; i < h.size; ++i) {
        // Unlike a boolean field, a boolean element has no header to live in and takes a byte of
        // its own.
        if (h.element == TType::bool_true || h.element == TType::bool_false)
          byte();
        else
          skip_value(h.element);
      }
      leave();
      return;
    }
    case TType::map: {
      enter();
      std::uint64_t n = read_varint();
      // An empty map is its zero count alone, with no byte for the key and value types.
      if (n > 0) {
        std::uint8_t kv = byte();
        auto k = static_cast<TType>(kv >> 4), v = static_cast<TType>(kv & 0x0f);
        if ((kv >> 4) > 12 || (kv & 0x0f) > 12 || k == TType::stop || v == TType::stop)
          throw ThriftError("thrift: unknown map element type");
        if (n > remaining()) throw ThriftError("thrift: map size past the end of data");
        auto one = [&](TType t) {
          if (t == TType::bool_true || t == TType::bool_false)
            byte();
          else
            skip_value(t);
        };
        // Entries are stored as key, value, key, value; the comma operator keeps that order.
        for (std::uint64_t i = 0; i < n; ++i) one(k), one(v);
      }
      leave();
      return;
    }
    case TType::struct_: {
      begin_struct();
      while (auto f = next_field()) skip_value(f->type);
      end_struct();
      return;
    }
    case TType::stop:
      break;
  }
  // Reached for the stop type, such as a header of 0x10, which has an id but no value type.
  throw ThriftError("thrift: cannot skip a value of type " + std::to_string(static_cast<int>(type)));
}

void ThriftWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 becomes 0xac 0x02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void ThriftWriter::end_struct() {
  out_.push_back(0);
  last_ids_.pop_back();
}

void ThriftWriter::field(std::int16_t id, TType type) {
  std::int16_t& last = last_ids_.back();
  int delta = id - last;
  // The short form holds a distance of 1 to 15. Others, ids that go backwards included, take the
  // type byte and the full id: i32 field 32 after field 1 is 0x05 0x40.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<std::uint8_t>(delta << 4 | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(type));
    varint(zigzag(id));
  }
  last = id;
}

void ThriftWriter::field_bool(std::int16_t id, bool value) { field(id, value ? TType::bool_true : TType::bool_false); }

void ThriftWriter::field_raw_struct(std::int16_t id, std::span<const std::uint8_t> body) {
  field(id, TType::struct_);
  // The body's own ids are already encoded, so no level is pushed for it on last_ids_.
  out_.insert(out_.end(), body.begin(), body.end());
}

void ThriftWriter::write_binary(std::string_view v) {
  varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void ThriftWriter::list_header(TType element, std::uint32_t size) {
  // 14 is the largest size that fits the nibble, as 15 marks the long form.
  if (size < 15) {
    out_.push_back(static_cast<std::uint8_t>(size << 4 | static_cast<int>(element)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xf0 | static_cast<int>(element)));
    varint(size);
  }
}

}  // namespace engine_search::parquet
