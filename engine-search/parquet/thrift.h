// The Thrift compact protocol, as far as the Parquet footer, page headers and page indexes need it.
//
// Reading is defensive: the bytes come from a downloaded file. Every length and count is checked
// against the bytes left before anything is allocated, nesting is limited (a struct inside a list
// inside a struct counts three), and fields a reader does not know are skipped whatever their type,
// because the writer of a file may be newer than we are.
//
//   ThriftReader r(bytes);
//   r.begin_struct();
//   while (auto f = r.next_field()) { switch (f->id) { case 1: x = r.read_i32(); break; default: r.skip(f->type); } }
//   r.end_struct();
//
// Failures throw `ThriftError` with a text naming what was wrong; the Parquet reader turns it into
// its own error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace engine_search::parquet {

class ThriftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact-protocol type codes (the low nibble of a field header).
enum class TType : std::uint8_t {
  stop = 0,
  bool_true = 1,
  bool_false = 2,
  byte = 3,
  i16 = 4,
  i32 = 5,
  i64 = 6,
  double_ = 7,
  binary = 8,
  list = 9,
  set = 10,
  map = 11,
  struct_ = 12,
};

struct FieldHeader {
  std::int16_t id;
  TType type;
};

struct ListHeader {
  TType element;
  std::uint32_t size;
};

class ThriftReader {
 public:
  // Nesting of structs, lists, sets and maps allowed below the outermost struct.
  static constexpr int max_depth = 64;

  explicit ThriftReader(std::span<const std::uint8_t> bytes) : data_(bytes) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

  void begin_struct();
  void end_struct();
  // The next field of the current struct, or nothing at its stop byte.
  std::optional<FieldHeader> next_field();
  // The value of a boolean field just announced by `next_field`.
  bool field_bool(const FieldHeader& f) const;

  std::int8_t read_byte();
  std::int16_t read_i16();
  std::int32_t read_i32();
  std::int64_t read_i64();
  double read_double();
  std::string read_string();
  std::span<const std::uint8_t> read_binary_view();
  // A boolean list element.
  bool read_bool_element();
  // A list or set header; the size is checked against the bytes left (every element takes at
  // least one byte, booleans included).
  ListHeader read_list_header();
  // Skips one value of `type`, nested values included.
  void skip(TType type);

 private:
  std::uint64_t read_varint();
  std::uint8_t byte();
  void enter();
  void leave() { --depth_; }
  void skip_value(TType type);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::int16_t> last_ids_;
};

class ThriftWriter {
 public:
  explicit ThriftWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void begin_struct() { last_ids_.push_back(0); }
  void end_struct();
  void field(std::int16_t id, TType type);
  void field_bool(std::int16_t id, bool value);
  void field_i32(std::int16_t id, std::int32_t v) { field(id, TType::i32), write_i32(v); }
  void field_i64(std::int16_t id, std::int64_t v) { field(id, TType::i64), write_i64(v); }
  void field_binary(std::int16_t id, std::string_view v) { field(id, TType::binary), write_binary(v); }
  // A struct field whose body is already encoded (a copied union or struct, stop byte included).
  void field_raw_struct(std::int16_t id, std::span<const std::uint8_t> body);

  void write_i32(std::int32_t v) { varint(zigzag(v)); }
  void write_i64(std::int64_t v) { varint(zigzag(v)); }
  void write_binary(std::string_view v);
  void write_bool_element(bool v) { out_.push_back(v ? 1 : 2); }
  void list_header(TType element, std::uint32_t size);

 private:
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  void varint(std::uint64_t v);

  std::vector<std::uint8_t>& out_;
  std::vector<std::int16_t> last_ids_;
};

}  // namespace engine_search::parquet
