/*
 * Exercises the Thrift compact reader on hand-written bytes, then the writer and reader together
 * through the Parquet file metadata. The byte cases walk a struct the way real callers do: begin,
 * loop over next_field, read or skip, end. Malformed input goes through the same loop and has to
 * throw ThriftError. The last test encodes a filled FileMetaData, decodes it and compares chosen
 * fields.
 */
#include "engine-search/parquet/thrift.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine-search/parquet/metadata.h"

namespace engine_search::parquet {
namespace {

using B = std::vector<std::uint8_t>;

// Field headers: short deltas, the long form with a zigzag id, booleans in the header, and
// unknown fields of every type skipped, nested ones included.
TEST(ThriftTest, ReadsFieldsAndSkipsUnknownOnes) {
  struct Case {
    const char* name;
    B bytes;
    std::function<void(ThriftReader&)> check;
  };
  // In the first case 0x15 is delta 1 with type i32, and 0x04 is zigzag for 2. 0x05 has no delta,
  // so the id follows as 0x40, and the next 0x05 is the value -3. 0x35 is delta 3 from id 32.
  std::vector<Case> cases = {
      {"short delta, then long form", {0x15, 0x04, 0x05, 0x40, 0x05, 0x35, 0x06, 0x00},
       [](ThriftReader& r) {
         r.begin_struct();
         auto f = r.next_field();
         // Guards the dereference below. It leaves just this check function on failure, so the
         // other cases still run.
         ASSERT_TRUE(f);
         EXPECT_EQ(f->id, 1);
         EXPECT_EQ(r.read_i32(), 2);
         f = r.next_field();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->id, 32);  // zigzag 0x40
         EXPECT_EQ(r.read_i32(), -3);
         f = r.next_field();
         ASSERT_TRUE(f);
         EXPECT_EQ(f->id, 35);  // delta from the long form's id
         EXPECT_EQ(r.read_i32(), 3);
         EXPECT_FALSE(r.next_field());
         r.end_struct();
       }},
      {"booleans live in the header", {0x11, 0x12, 0x00},
       [](ThriftReader& r) {
         r.begin_struct();
         auto a = r.next_field();
         // 0x11 is delta 1 with the type code for true. No value byte is read before the next
         // header, 0x12, which is delta 1 with the code for false.
         EXPECT_TRUE(r.field_bool(*a));
         auto b = r.next_field();
         EXPECT_EQ(b->id, 2);
         EXPECT_FALSE(r.field_bool(*b));
         EXPECT_FALSE(r.next_field());
         r.end_struct();
       }},
      {"unknown nested struct, list, map, double and binary are skipped",
       {0x1c, 0x15, 0x02, 0x19, 0x25, 0x02, 0x04, 0x00,  // struct{1: i32, 2: list<i32>[1,2]}
        0x1b, 0x01, 0x83, 0x01, 'a', 0x02,              // map<binary,byte>{a: 2}
        0x17, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,              // double 1.0
        0x18, 0x02, 'h', 'i',                            // binary
        0x15, 0x0e, 0x00},                               // the known field after them
       [](ThriftReader& r) {
         r.begin_struct();
         std::int32_t got = 0;
         // Fields 1 to 4 are a struct, a map, a double and a binary, none of them known here.
         // Field 5 is reached with the right id only if each skip ends exactly at the next header;
         // its 0x0e is zigzag for 7.
         while (auto f = r.next_field()) {
           if (f->id == 5) got = r.read_i32();
           else r.skip(f->type);
         }
         r.end_struct();
         EXPECT_EQ(got, 7);
         // The stop byte was the last one, so leftover bytes would mean that a skip fell short.
         EXPECT_EQ(r.remaining(), 0u);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader works on the case's own bytes, which outlive it.
    ThriftReader r(c.bytes);
    c.check(r);
  }
}

// Hostile input: lengths and counts past the data, nesting past the budget, bad type codes.
TEST(ThriftTest, RefusesHostileInput) {
  B deep;
  for (int i = 0; i < 200; ++i) deep.push_back(0x1c);  // struct inside struct …
  struct Case {
    const char* name;
    B bytes;
  };
  // The binary claims 65535 bytes with one left. The list and the map claim 0xffffffff entries.
  // 0x1d carries type code 13, one past the last known. The endless varint has eleven bytes, more
  // than the ten the reader takes, so it fails on length and not on the end of data. The last case
  // has a header without its value.
  std::vector<Case> cases = {
      {"binary length past the end", {0x18, 0xff, 0xff, 0x03, 'a'}},
      {"huge list count", {0x19, 0xf5, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      {"huge map count", {0x1b, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x55}},
      {"nesting past the budget", deep},
      {"unknown type code", {0x1d, 0x00}},
      {"varint that never ends", {0x15, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"cut short", {0x15}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThriftReader r(c.bytes);
    // Skipping drives every case, so these checks hold for fields that the caller doesn't know as
    // well.
    EXPECT_THROW(
        {
          r.begin_struct();
          while (auto f = r.next_field()) r.skip(f->type);
          r.end_struct();
        },
        ThriftError);
  }
}

// What the writer emits the reader gives back: the file metadata round trip, with key/value
// entries (one without a value), a copied logical type and a long-form field id gap.
TEST(ThriftTest, FileMetadataRoundTrip) {
  FileMetaData m;
  m.version = 1;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement leaf;
  leaf.name = "name";
  leaf.type = PhysicalType::byte_array;
  leaf.repetition = Repetition::optional;
  leaf.converted_type = converted::utf8;
  // The last member is the encoded union, copied as it stands: 0x1c opens field 1 as a struct, the
  // first 0x00 ends that empty struct and the second ends the union.
  leaf.logical_type = LogicalType{logical::string, 0, 0, 0, true, {0x1c, 0x00, 0x00}};
  // The root comes first and its one child follows, as the child count says.
  m.schema = {root, leaf};
  m.num_rows = 3;
  RowGroup g;
  g.num_rows = 3;
  ColumnChunk c;
  c.file_offset = 4;
  ColumnMetaData cm;
  cm.type = PhysicalType::byte_array;
  cm.encodings = {Encoding::plain, Encoding::rle};
  cm.path_in_schema = {"name"};
  cm.codec = Codec::gzip;
  cm.num_values = 3;
  cm.data_page_offset = 4;
  // Filled by position: the third member is read back below as the null count and the last as the
  // minimum value.
  cm.statistics = Statistics{{}, {}, 1, {}, "z", "a"};
  c.meta_data = cm;
  g.columns = {c};
  m.row_groups = {g};
  // A key without a value has to come back as nullopt and not as an empty string; comparing the
  // whole vector below checks this.
  m.key_value_metadata = std::vector<KeyValue>{{"checksum", "v1"}, {"empty", std::nullopt}};
  m.created_by = "ours";
  m.type_defined_column_orders = 1;
  B out;
  encode_file_metadata(m, out);
  auto back = decode_file_metadata(out);
  // The sizes are asserted before the elements are indexed.
  ASSERT_EQ(back.schema.size(), 2u);
  EXPECT_EQ(back.schema[1].name, "name");
  EXPECT_EQ(back.schema[1].logical_type->kind, logical::string);
  // The encoded bytes must survive unchanged, not just the kind decoded from them.
  EXPECT_EQ(back.schema[1].logical_type->encoded, leaf.logical_type->encoded);
  EXPECT_EQ(back.key_value_metadata, m.key_value_metadata);
  EXPECT_EQ(back.created_by, "ours");
  ASSERT_EQ(back.row_groups.size(), 1u);
  EXPECT_EQ(back.row_groups[0].columns[0].meta_data->codec, Codec::gzip);
  EXPECT_EQ(back.row_groups[0].columns[0].meta_data->statistics->min_value, "a");
  EXPECT_EQ(back.row_groups[0].columns[0].meta_data->statistics->null_count, 1);
}

}  // namespace
}  // namespace engine_search::parquet
