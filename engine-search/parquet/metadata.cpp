/*
 * Turns the Thrift compact-protocol bytes of Parquet footers, page headers and page indexes into
 * plain structs and back. Each decoder runs one ThriftReader over its input, and nested readers
 * share that reader, so each must consume exactly its own struct before the caller goes on. Fields
 * are matched by id and wire type; what does not match is skipped, and where a `seen` mask or flag
 * is kept, a missing required field then throws. The encoders mirror this with one ThriftWriter
 * per call, writing the same field ids in ascending order.
 */
#include "engine-search/parquet/metadata.h"

#include <algorithm>
#include <string_view>

#include "engine-search/parquet/thrift.h"

namespace engine_search::parquet {
namespace {

// Called after a struct has been read to its end, since fields may come in any order and absence
// is only known then. Throwing gives up the whole decode, so no half-filled struct is returned.
void require(bool present, std::string_view what) {
  if (!present) throw ThriftError("parquet metadata: missing required field " + std::string(what));
}

// The number is not checked against the enumerators. The enums have a fixed std::int32_t base, so
// an unlisted value such as 99 is kept as is and would be encoded as 99 again; code that switches
// on the result needs a branch for it.
template <class E>
E read_enum(ThriftReader& r) {
  return static_cast<E>(r.read_i32());
}

// Reads a list of `T` with `one` per element, after checking the element type.
template <class T, class F>
std::vector<T> read_list(ThriftReader& r, TType element, F one) {
  // `one` must consume exactly one element per call, because elements follow each other with no
  // separator and a misread shifts everything after it.
  auto h = r.read_list_header();
  // The compact protocol has two type codes for booleans and a list header may carry either, so a
  // caller asking for bool_true also accepts a list marked bool_false.
  bool is_bool = element == TType::bool_true || element == TType::bool_false;
  bool got_bool = h.element == TType::bool_true || h.element == TType::bool_false;
  // An empty list passes whatever element type its header names, as there is nothing to misread.
  if (h.size > 0 && !(h.element == element || (is_bool && got_bool))) throw ThriftError("parquet metadata: unexpected list element type");
  std::vector<T> out;
  out.reserve(h.size);
  for (std::uint32_t i = 0; i < h.size; ++i) out.push_back(one());
  return out;
}

// Runs `field(header)` for every field of a struct; `field` returns false for ids it does not
// know, which are then skipped.
template <class F>
void read_struct(ThriftReader& r, F field) {
  r.begin_struct();
  // next_field gives an empty result at the struct's stop byte, which ends the loop.
  while (auto f = r.next_field()) {
    // `field` must return false only before reading any of the value, and true only after
    // consuming all of it. Otherwise the skip would eat the next field, or leftover value bytes
    // would be taken for a field header.
    if (!field(*f)) r.skip(f->type);
  }
  r.end_struct();
}

// A known id with another wire type counts as unknown: the caller's chain falls through to `return
// false`, the value is skipped, and if the field is required its absence is reported later.
bool is(const FieldHeader& f, std::int16_t id, TType t) { return f.id == id && f.type == t; }

// Nothing is required here, so each member stays unset unless its field was met; an unset
// null_count means unknown, while a set one may hold 0. In both pairs max has the lower id: 1 and
// 2 for the old fields, 5 and 6 for the newer ones.
Statistics read_statistics(ThriftReader& r) {
  Statistics s;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::binary)) s.max = r.read_string();
    else if (is(f, 2, TType::binary)) s.min = r.read_string();
    else if (is(f, 3, TType::i64)) s.null_count = r.read_i64();
    else if (is(f, 4, TType::i64)) s.distinct_count = r.read_i64();
    else if (is(f, 5, TType::binary)) s.max_value = r.read_string();
    else if (is(f, 6, TType::binary)) s.min_value = r.read_string();
    else return false;
    return true;
  });
  return s;
}

// `bytes` must be the same span that `r` was built on, because reader positions are used as
// offsets into it to copy the encoded union.
LogicalType read_logical_type(ThriftReader& r, std::span<const std::uint8_t> bytes) {
  LogicalType t;
  // Taken before the struct is entered, so that the copy below covers the union from its first
  // field header on.
  std::size_t start = r.position();
  read_struct(r, [&](const FieldHeader& f) {
    if (f.type != TType::struct_) return false;
    // Set before the member is known to be one we parse. A string type has no parameters to read:
    // kind becomes 1, the lambda returns false, and read_struct skips the empty body. A member id
    // not listed in `logical` is kept the same way.
    t.kind = f.id;
    if (f.id == logical::decimal) {
      read_struct(r, [&](const FieldHeader& g) {
        if (is(g, 1, TType::i32)) t.decimal_scale = r.read_i32();
        else if (is(g, 2, TType::i32)) t.decimal_precision = r.read_i32();
        else return false;
        return true;
      });
      return true;
    }
    if (f.id == logical::integer) {
      // In a compact struct a boolean's value sits in the field's type code and no value bytes
      // follow, so both codes have to be accepted and field_bool is given the header.
      read_struct(r, [&](const FieldHeader& g) {
        if (is(g, 1, TType::byte)) t.int_bit_width = r.read_byte();
        else if (g.id == 2 && (g.type == TType::bool_true || g.type == TType::bool_false)) t.int_signed = r.field_bool(g);
        else return false;
        return true;
      });
      return true;
    }
    return false;
  });
  // By now the reader is past the union's stop byte. If the union began at 40 and the position is
  // 46, bytes 40 to 45 are copied, including members that were skipped above.
  t.encoded.assign(bytes.begin() + start, bytes.begin() + r.position());
  return t;
}

SchemaElement read_schema_element(ThriftReader& r, std::span<const std::uint8_t> bytes) {
  SchemaElement e;
  // Presence is tracked apart from the value, so an empty name that is present in the file is
  // accepted and only a missing one throws.
  bool has_name = false;
  read_struct(r, [&](const FieldHeader& f) {
    // The remaining members are optionals so that absence survives a decode and encode: a
    // num_children of 0 and no num_children at all stay different.
    if (is(f, 1, TType::i32)) e.type = read_enum<PhysicalType>(r);
    else if (is(f, 2, TType::i32)) e.type_length = r.read_i32();
    else if (is(f, 3, TType::i32)) e.repetition = read_enum<Repetition>(r);
    else if (is(f, 4, TType::binary)) e.name = r.read_string(), has_name = true;
    else if (is(f, 5, TType::i32)) e.num_children = r.read_i32();
    else if (is(f, 6, TType::i32)) e.converted_type = r.read_i32();
    else if (is(f, 7, TType::i32)) e.scale = r.read_i32();
    else if (is(f, 8, TType::i32)) e.precision = r.read_i32();
    else if (is(f, 9, TType::i32)) e.field_id = r.read_i32();
    else if (is(f, 10, TType::struct_)) e.logical_type = read_logical_type(r, bytes);
    else return false;
    return true;
  });
  require(has_name, "SchemaElement.name");
  return e;
}

KeyValue read_key_value(ThriftReader& r) {
  KeyValue kv;
  // A key may be empty but must be present; the value may be missing altogether and then stays
  // unset.
  bool has_key = false;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::binary)) kv.key = r.read_string(), has_key = true;
    else if (is(f, 2, TType::binary)) kv.value = r.read_string();
    else return false;
    return true;
  });
  require(has_key, "KeyValue.key");
  return kv;
}

ColumnMetaData read_column_metadata(ThriftReader& r) {
  ColumnMetaData m;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    // Each case tests the wire type itself and returns false before reading anything, so a
    // mistyped field is skipped by read_struct and never reaches the `seen` line.
    switch (f.id) {
      case 1: if (f.type != TType::i32) return false; m.type = read_enum<PhysicalType>(r); break;
      case 2: if (f.type != TType::list) return false;
        m.encodings = read_list<Encoding>(r, TType::i32, [&] { return read_enum<Encoding>(r); }); break;
      case 3: if (f.type != TType::list) return false;
        m.path_in_schema = read_list<std::string>(r, TType::binary, [&] { return r.read_string(); }); break;
      case 4: if (f.type != TType::i32) return false; m.codec = read_enum<Codec>(r); break;
      case 5: if (f.type != TType::i64) return false; m.num_values = r.read_i64(); break;
      case 6: if (f.type != TType::i64) return false; m.total_uncompressed_size = r.read_i64(); break;
      case 7: if (f.type != TType::i64) return false; m.total_compressed_size = r.read_i64(); break;
      case 9: if (f.type != TType::i64) return false; m.data_page_offset = r.read_i64(); break;
      case 11: if (f.type != TType::i64) return false; m.dictionary_page_offset = r.read_i64(); break;
      case 12: if (f.type != TType::struct_) return false; m.statistics = read_statistics(r); break;
      default: return false;
    }
    // Only ids handled above get here, the highest being 12, so the shift stays within the width
    // of `unsigned`. An id from the file must not be shifted before it has been matched.
    seen |= 1u << f.id;
    return true;
  });
  // Ids 11 and 12 may be absent, and 8 is not read at all, hence the gap. The id stands in for the
  // name in the message: a file without num_values reports "ColumnMetaData.5".
  for (int id : {1, 2, 3, 4, 5, 6, 7, 9}) require(seen & (1u << id), "ColumnMetaData." + std::to_string(id));
  return m;
}

// No field is insisted on here. A chunk without field 3 leaves meta_data unset, so callers have to
// test it before use. Fields 8 and 9 only raise the encrypted flag; their contents are skipped,
// whatever their type.
ColumnChunk read_column_chunk(ThriftReader& r) {
  ColumnChunk c;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::binary)) c.file_path = r.read_string();
    else if (is(f, 2, TType::i64)) c.file_offset = r.read_i64();
    else if (is(f, 3, TType::struct_)) c.meta_data = read_column_metadata(r);
    else if (is(f, 4, TType::i64)) c.offset_index_offset = r.read_i64();
    else if (is(f, 5, TType::i32)) c.offset_index_length = r.read_i32();
    else if (is(f, 6, TType::i64)) c.column_index_offset = r.read_i64();
    else if (is(f, 7, TType::i32)) c.column_index_length = r.read_i32();
    else if (f.id == 8 || f.id == 9) c.encrypted = true, r.skip(f.type);
    else return false;
    return true;
  });
  return c;
}

RowGroup read_row_group(ThriftReader& r) {
  RowGroup g;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::list)) g.columns = read_list<ColumnChunk>(r, TType::struct_, [&] { return read_column_chunk(r); });
    else if (is(f, 2, TType::i64)) g.total_byte_size = r.read_i64();
    else if (is(f, 3, TType::i64)) g.num_rows = r.read_i64();
    else if (is(f, 5, TType::i64)) g.file_offset = r.read_i64();
    else if (is(f, 6, TType::i64)) g.total_compressed_size = r.read_i64();
    else if (is(f, 7, TType::i16)) g.ordinal = r.read_i16();
    else return false;
    seen |= 1u << f.id;
    return true;
  });
  // Bit n of `seen` stands for field id n, so 2 tests field 1 and 8 tests field 3. A columns list
  // that is present but empty passes.
  require(seen & 2, "RowGroup.columns");
  require(seen & 8, "RowGroup.num_rows");
  return g;
}

DataPageHeader read_data_page_header(ThriftReader& r) {
  DataPageHeader h;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::i32)) h.num_values = r.read_i32();
    else if (is(f, 2, TType::i32)) h.encoding = read_enum<Encoding>(r);
    else if (is(f, 3, TType::i32)) h.definition_level_encoding = read_enum<Encoding>(r);
    else if (is(f, 4, TType::i32)) h.repetition_level_encoding = read_enum<Encoding>(r);
    else if (is(f, 5, TType::struct_)) h.statistics = read_statistics(r);
    else return false;
    seen |= 1u << f.id;
    return true;
  });
  // Fields 1 to 4 are required: 2 + 4 + 8 + 16 = 30 = 0x1e. Statistics, bit 5, may be missing.
  require((seen & 0x1e) == 0x1e, "DataPageHeader fields");
  return h;
}

DictionaryPageHeader read_dictionary_page_header(ThriftReader& r) {
  DictionaryPageHeader h;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::i32)) h.num_values = r.read_i32();
    else if (is(f, 2, TType::i32)) h.encoding = read_enum<Encoding>(r);
    else return false;
    seen |= 1u << f.id;
    return true;
  });
  // Bits 1 and 2, for num_values and encoding: 2 + 4 = 6.
  require((seen & 6) == 6, "DictionaryPageHeader fields");
  return h;
}

DataPageHeaderV2 read_data_page_header_v2(ThriftReader& r) {
  DataPageHeaderV2 h;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::i32)) h.num_values = r.read_i32();
    else if (is(f, 2, TType::i32)) h.num_nulls = r.read_i32();
    else if (is(f, 3, TType::i32)) h.num_rows = r.read_i32();
    else if (is(f, 4, TType::i32)) h.encoding = read_enum<Encoding>(r);
    else if (is(f, 5, TType::i32)) h.definition_levels_byte_length = r.read_i32();
    else if (is(f, 6, TType::i32)) h.repetition_levels_byte_length = r.read_i32();
    else if (f.id == 7 && (f.type == TType::bool_true || f.type == TType::bool_false)) h.is_compressed = r.field_bool(f);
    else if (is(f, 8, TType::struct_)) h.statistics = read_statistics(r);
    else return false;
    seen |= 1u << f.id;
    return true;
  });
  // Fields 1 to 6 are required, bits 2 through 64, which add up to 0x7e. Without field 7
  // is_compressed keeps its default of true, and statistics may be missing.
  require((seen & 0x7e) == 0x7e, "DataPageHeaderV2 fields");
  return h;
}

// ---- encoding

void write_statistics(ThriftWriter& w, const Statistics& s) {
  // The tests ask whether a value is set, not whether it is nonzero, so a known null count of 0 is
  // written. The old max and min are left out even when set, so they do not survive a decode and
  // encode.
  w.begin_struct();
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.distinct_count) w.field_i64(4, *s.distinct_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  w.end_struct();
}

}  // namespace

FileMetaData decode_file_metadata(std::span<const std::uint8_t> bytes) {
  // The schema reader is handed `bytes` along with `r` because it cuts logical types out of the
  // input by position, which works only while both refer to the same span.
  ThriftReader r(bytes);
  FileMetaData m;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::i32)) m.version = r.read_i32();
    else if (is(f, 2, TType::list))
      m.schema = read_list<SchemaElement>(r, TType::struct_, [&] { return read_schema_element(r, bytes); });
    else if (is(f, 3, TType::i64)) m.num_rows = r.read_i64();
    else if (is(f, 4, TType::list))
      m.row_groups = read_list<RowGroup>(r, TType::struct_, [&] { return read_row_group(r); });
    else if (is(f, 5, TType::list))
      m.key_value_metadata = read_list<KeyValue>(r, TType::struct_, [&] { return read_key_value(r); });
    else if (is(f, 6, TType::binary)) m.created_by = r.read_string();
    else if (is(f, 7, TType::list)) {
      // Each column order is a union, reduced here to whether member 1 was set. The inner lambda
      // returns false even for that member, which lets read_struct skip its body. For three
      // columns of which two carry member 1, the count stored below is 2.
      auto orders = read_list<bool>(r, TType::struct_, [&] {
        bool type_order = false;
        read_struct(r, [&](const FieldHeader& g) {
          if (g.id == 1 && g.type == TType::struct_) type_order = true;
          return false;
        });
        return type_order;
      });
      m.type_defined_column_orders = static_cast<std::size_t>(std::count(orders.begin(), orders.end(), true));
    }
    else if (f.id == 8 || f.id == 9) m.encrypted = true, r.skip(f.type);
    else return false;
    // Ids 8 and 9 arrive here too, after their values were skipped, so they must not be skipped a
    // second time by returning false.
    seen |= 1u << f.id;
    return true;
  });
  // Value 4 is bit 2 for the schema and 16 is bit 4 for the row groups; either list may be present
  // and empty.
  require(seen & 4, "FileMetaData.schema");
  require(seen & 16, "FileMetaData.row_groups");
  return m;
}

// `bytes` may run on past the header, since reading stops at the header struct's stop byte. Which
// sub-header is set depends on the fields met and is not compared with `type`, so callers test the
// optional they need.
PageHeader decode_page_header(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
  ThriftReader r(bytes);
  PageHeader h;
  unsigned seen = 0;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::i32)) h.type = read_enum<PageType>(r);
    else if (is(f, 2, TType::i32)) h.uncompressed_page_size = r.read_i32();
    else if (is(f, 3, TType::i32)) h.compressed_page_size = r.read_i32();
    else if (is(f, 5, TType::struct_)) h.data_page = read_data_page_header(r);
    else if (is(f, 7, TType::struct_)) h.dictionary_page = read_dictionary_page_header(r);
    else if (is(f, 8, TType::struct_)) h.data_page_v2 = read_data_page_header_v2(r);
    else return false;
    seen |= 1u << f.id;
    return true;
  });
  // Type and both sizes are required, fields 1 to 3: 2 + 4 + 8 = 14 = 0xe.
  require((seen & 0xe) == 0xe, "PageHeader fields");
  // Assigned only on success; when decoding throws, the caller's variable keeps its old value. It
  // is the offset in `bytes` of whatever follows the header.
  consumed = r.position();
  return h;
}

// The lists are read independently and their lengths are not compared, so code that indexes them
// together by page must check the sizes first. null_counts stays unset when field 5 is absent,
// which differs from an empty list.
ColumnIndex decode_column_index(std::span<const std::uint8_t> bytes) {
  ThriftReader r(bytes);
  ColumnIndex c;
  read_struct(r, [&](const FieldHeader& f) {
    if (is(f, 1, TType::list)) c.null_pages = read_list<bool>(r, TType::bool_true, [&] { return r.read_bool_element(); });
    else if (is(f, 2, TType::list)) c.min_values = read_list<std::string>(r, TType::binary, [&] { return r.read_string(); });
    else if (is(f, 3, TType::list)) c.max_values = read_list<std::string>(r, TType::binary, [&] { return r.read_string(); });
    else if (is(f, 4, TType::i32)) c.boundary_order = r.read_i32();
    else if (is(f, 5, TType::list)) c.null_counts = read_list<std::int64_t>(r, TType::i64, [&] { return r.read_i64(); });
    else return false;
    return true;
  });
  return c;
}

OffsetIndex decode_offset_index(std::span<const std::uint8_t> bytes) {
  ThriftReader r(bytes);
  OffsetIndex o;
  read_struct(r, [&](const FieldHeader& f) {
    if (!is(f, 1, TType::list)) return false;
    // The inner read_struct uses the same reader and stops after one location's stop byte, which
    // leaves the reader at the next list element.
    o.page_locations = read_list<PageLocation>(r, TType::struct_, [&] {
      PageLocation p;
      read_struct(r, [&](const FieldHeader& g) {
        if (is(g, 1, TType::i64)) p.offset = r.read_i64();
        else if (is(g, 2, TType::i32)) p.compressed_page_size = r.read_i32();
        else if (is(g, 3, TType::i64)) p.first_row_index = r.read_i64();
        else return false;
        return true;
      });
      return p;
    });
    return true;
  });
  return o;
}

// Appends to `out` and keeps what it already holds. A list is written as a field header, a list
// header with the count, then the elements; there is no end marker, so the count must equal the
// number of elements written. Every begin_struct needs its end_struct, or the fields that follow
// would be read as part of the inner struct.
void encode_file_metadata(const FileMetaData& m, std::vector<std::uint8_t>& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field_i32(1, m.version);
  w.field(2, TType::list);
  w.list_header(TType::struct_, static_cast<std::uint32_t>(m.schema.size()));
  for (const auto& e : m.schema) {
    w.begin_struct();
    // The optionals are tested for being set, so an explicit 0 is written while an unset member
    // leaves no trace.
    if (e.type) w.field_i32(1, static_cast<std::int32_t>(*e.type));
    if (e.type_length) w.field_i32(2, *e.type_length);
    if (e.repetition) w.field_i32(3, static_cast<std::int32_t>(*e.repetition));
    w.field_binary(4, e.name);
    if (e.num_children) w.field_i32(5, *e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    if (e.scale) w.field_i32(7, *e.scale);
    if (e.precision) w.field_i32(8, *e.precision);
    if (e.field_id) w.field_i32(9, *e.field_id);
    // The stored bytes carry their own stop byte, so no begin_struct or end_struct goes around
    // them. Only `encoded` reaches the output: changing kind or decimal_scale in a decoded element
    // has no effect here unless `encoded` is rebuilt as well.
    if (e.logical_type) w.field_raw_struct(10, e.logical_type->encoded);
    w.end_struct();
  }
  w.field_i64(3, m.num_rows);
  w.field(4, TType::list);
  w.list_header(TType::struct_, static_cast<std::uint32_t>(m.row_groups.size()));
  for (const auto& g : m.row_groups) {
    w.begin_struct();
    w.field(1, TType::list);
    w.list_header(TType::struct_, static_cast<std::uint32_t>(g.columns.size()));
    for (const auto& c : g.columns) {
      w.begin_struct();
      w.field_i64(2, c.file_offset);
      if (c.meta_data) {
        const auto& cm = *c.meta_data;
        w.field(3, TType::struct_);
        w.begin_struct();
        w.field_i32(1, static_cast<std::int32_t>(cm.type));
        w.field(2, TType::list);
        w.list_header(TType::i32, static_cast<std::uint32_t>(cm.encodings.size()));
        // List elements are bare values without field ids, hence write_i32 here where the struct
        // fields use field_i32.
        for (auto e : cm.encodings) w.write_i32(static_cast<std::int32_t>(e));
        w.field(3, TType::list);
        w.list_header(TType::binary, static_cast<std::uint32_t>(cm.path_in_schema.size()));
        for (const auto& p : cm.path_in_schema) w.write_binary(p);
        w.field_i32(4, static_cast<std::int32_t>(cm.codec));
        w.field_i64(5, cm.num_values);
        w.field_i64(6, cm.total_uncompressed_size);
        w.field_i64(7, cm.total_compressed_size);
        w.field_i64(9, cm.data_page_offset);
        if (cm.dictionary_page_offset) w.field_i64(11, *cm.dictionary_page_offset);
        if (cm.statistics) {
          w.field(12, TType::struct_);
          write_statistics(w, *cm.statistics);
        }
        w.end_struct();
      }
      if (c.offset_index_offset) w.field_i64(4, *c.offset_index_offset);
      if (c.offset_index_length) w.field_i32(5, *c.offset_index_length);
      if (c.column_index_offset) w.field_i64(6, *c.column_index_offset);
      if (c.column_index_length) w.field_i32(7, *c.column_index_length);
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    if (g.file_offset) w.field_i64(5, *g.file_offset);
    if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
    if (g.ordinal) {
      // The compact protocol encodes i16 and i32 values alike, as zigzag varints, so write_i32 is
      // right for the value. The field header still has to say i16, because read_row_group accepts
      // the ordinal only under that type.
      w.field(7, TType::i16);
      w.write_i32(*g.ordinal);
    }
    w.end_struct();
  }
  // A set but empty list is still written, with a count of 0, so it decodes as set and empty
  // again.
  if (m.key_value_metadata) {
    w.field(5, TType::list);
    w.list_header(TType::struct_, static_cast<std::uint32_t>(m.key_value_metadata->size()));
    for (const auto& kv : *m.key_value_metadata) {
      w.begin_struct();
      w.field_binary(1, kv.key);
      if (kv.value) w.field_binary(2, *kv.value);
      w.end_struct();
    }
  }
  if (m.created_by) w.field_binary(6, *m.created_by);
  // The struct holds only a count, so the list is rebuilt from it and a count of 0 omits the
  // field. With 3, three unions with member 1 set are written, and decode_file_metadata counts 3
  // again.
  if (m.type_defined_column_orders) {
    w.field(7, TType::list);
    w.list_header(TType::struct_, static_cast<std::uint32_t>(m.type_defined_column_orders));
    for (std::size_t i = 0; i < m.type_defined_column_orders; ++i) {
      w.begin_struct();
      w.field(1, TType::struct_);  // TYPE_ORDER
      w.begin_struct();
      // Closes the empty member struct; the next call closes the union around it. Both are needed
      // for each element.
      w.end_struct();
      w.end_struct();
    }
  }
  w.end_struct();
}

// The sizes are written as given, so the caller must know the page's final compressed size before
// encoding its header.
void encode_page_header(const PageHeader& h, std::vector<std::uint8_t>& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field_i32(1, static_cast<std::int32_t>(h.type));
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.data_page) {
    const auto& d = *h.data_page;
    w.field(5, TType::struct_);
    w.begin_struct();
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<std::int32_t>(d.encoding));
    w.field_i32(3, static_cast<std::int32_t>(d.definition_level_encoding));
    w.field_i32(4, static_cast<std::int32_t>(d.repetition_level_encoding));
    if (d.statistics) {
      w.field(5, TType::struct_);
      write_statistics(w, *d.statistics);
    }
    w.end_struct();
  }
  if (h.dictionary_page) {
    w.field(7, TType::struct_);
    w.begin_struct();
    w.field_i32(1, h.dictionary_page->num_values);
    w.field_i32(2, static_cast<std::int32_t>(h.dictionary_page->encoding));
    w.end_struct();
  }
  w.end_struct();
}

void encode_column_index(const ColumnIndex& c, std::vector<std::uint8_t>& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field(1, TType::list);
  // One type code covers the whole list and each value follows as its own element, so bool_true
  // here does not mean that the pages are null.
  w.list_header(TType::bool_true, static_cast<std::uint32_t>(c.null_pages.size()));
  for (bool b : c.null_pages) w.write_bool_element(b);
  w.field(2, TType::list);
  w.list_header(TType::binary, static_cast<std::uint32_t>(c.min_values.size()));
  for (const auto& v : c.min_values) w.write_binary(v);
  w.field(3, TType::list);
  w.list_header(TType::binary, static_cast<std::uint32_t>(c.max_values.size()));
  for (const auto& v : c.max_values) w.write_binary(v);
  w.field_i32(4, c.boundary_order);
  // Left out when the counts are unknown, so a reader can tell that apart from pages with zero
  // nulls.
  if (c.null_counts) {
    w.field(5, TType::list);
    w.list_header(TType::i64, static_cast<std::uint32_t>(c.null_counts->size()));
    for (auto n : *c.null_counts) w.write_i64(n);
  }
  w.end_struct();
}

void encode_offset_index(const OffsetIndex& o, std::vector<std::uint8_t>& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field(1, TType::list);
  w.list_header(TType::struct_, static_cast<std::uint32_t>(o.page_locations.size()));
  // All three members are plain values and are written even when 0, such as the first_row_index of
  // a first page. List order is kept as given.
  for (const auto& p : o.page_locations) {
    w.begin_struct();
    w.field_i64(1, p.offset);
    w.field_i32(2, p.compressed_page_size);
    w.field_i64(3, p.first_row_index);
    w.end_struct();
  }
  w.end_struct();
}

}  // namespace engine_search::parquet
