// Test support: fixture files and a dump of every column of a file as rows of JSON values, in
// the form the fixture script stores what another reader sees (64-bit integers as decimal text,
// byte arrays not marked as text as {"hex": …}, lists as arrays).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine-search/parquet/reader.h"
#include "engine-search/parquet/writer.h"
#include "engine/util/json/value.h"
#include "engine/util/json/write.h"

namespace engine_search::parquet::testing {

namespace json = engine::util::json;

inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("MC_SOURCE_DIR");
  return std::string(root ? root : ".") + "/engine-search/parquet/testdata/" + name;
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::uint8_t> read_fixture(const std::string& name) {
  auto s = read_text_file(fixture_path(name));
  return {s.begin(), s.end()};
}

inline bool is_text_column(const SchemaElement& e) {
  if (e.logical_type && (e.logical_type->kind == logical::string || e.logical_type->kind == logical::json ||
                         e.logical_type->kind == logical::enum_))
    return true;
  return e.converted_type && (*e.converted_type == converted::utf8 || *e.converted_type == converted::json ||
                              *e.converted_type == converted::enum_);
}

inline json::Value cell(const Values& v, std::size_t i, const SchemaElement& e) {
  switch (v.type) {
    case PhysicalType::boolean: return json::Value(v.fixed[i] != 0);
    case PhysicalType::int32: {
      std::int32_t x;
      std::memcpy(&x, v.fixed.data() + i * 4, 4);
      return json::Value::integer(x);
    }
    case PhysicalType::int64: {
      std::int64_t x;
      std::memcpy(&x, v.fixed.data() + i * 8, 8);
      return json::Value(std::to_string(x));
    }
    case PhysicalType::float_: {
      float x;
      std::memcpy(&x, v.fixed.data() + i * 4, 4);
      return json::Value(static_cast<double>(x));
    }
    case PhysicalType::double_: {
      double x;
      std::memcpy(&x, v.fixed.data() + i * 8, 8);
      return json::Value(x);
    }
    default: break;
  }
  auto raw = v.raw_at(i);
  if (v.type == PhysicalType::byte_array && is_text_column(e)) return json::Value(std::string(raw));
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return json::Value(json::Object{{"hex", json::Value(hex)}});
}

// Every row of every row group; a top-level primitive gives its value, a list of primitives
// (one repetition level) its elements.
inline std::vector<std::vector<json::Value>> dump_rows(const ParquetFile& file) {
  std::vector<std::vector<json::Value>> rows;
  const auto& schema = file.metadata().schema;
  for (std::size_t g = 0; g < file.row_group_count(); ++g) {
    std::size_t base = rows.size();
    rows.resize(base + static_cast<std::size_t>(file.metadata().row_groups[g].num_rows),
                std::vector<json::Value>(file.fields().size()));
    for (std::size_t c = 0; c < file.columns().size(); ++c) {
      const Column& col = file.columns()[c];
      auto batch = file.read_column(g, c);
      const SchemaElement& e = schema[col.schema_index];
      if (col.max_rep == 0) {
        std::size_t vi = 0;
        for (std::size_t k = 0; k < batch.entries; ++k) {
          bool present = col.max_def == 0 || batch.def[k] == col.max_def;
          rows[base + k][col.field] = present ? cell(batch.values, vi++, e) : json::Value();
        }
        continue;
      }
      // Definition level of the repeated node, and the one just above it.
      std::int16_t above = 0;
      {
        std::size_t idx = file.fields()[col.field].schema_index;
        std::vector<std::size_t> chain;
        // Walk the path from the field down to the leaf by name.
        std::size_t at = idx;
        for (std::size_t p = 0; p < col.path.size(); ++p) {
          if (p > 0) {
            std::size_t child = at + 1;
            for (std::int32_t k = 0; k < schema[at].num_children.value_or(0); ++k) {
              if (schema[child].name == col.path[p]) break;
              // skip the subtree of `child`
              std::size_t end = child + 1;
              std::vector<std::int32_t> left{schema[child].num_children.value_or(0)};
              while (!left.empty()) {
                if (left.back() == 0) { left.pop_back(); continue; }
                --left.back();
                left.push_back(schema[end].num_children.value_or(0));
                ++end;
              }
              child = end;
            }
            at = child;
          }
          chain.push_back(at);
        }
        for (auto s : chain) {
          auto r = schema[s].repetition.value_or(Repetition::required);
          if (r == Repetition::repeated) break;
          if (r == Repetition::optional) ++above;
        }
      }
      std::size_t row = base - 1, vi = 0;
      for (std::size_t k = 0; k < batch.entries; ++k) {
        if (batch.rep[k] == 0) {
          ++row;
          rows[row][col.field] = batch.def[k] < above ? json::Value() : json::Value(json::Array{});
        }
        if (batch.def[k] > above) {
          auto& list = rows[row][col.field].as_array();
          list.push_back(batch.def[k] == col.max_def ? cell(batch.values, vi++, e) : json::Value());
        }
      }
    }
  }
  return rows;
}

inline bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.to_double(), y = b.to_double();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_array() && b.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i)
      if (!same_value(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  return a == b;
}

// A column of a test schema.
inline SchemaElement leaf(std::string name, PhysicalType type, Repetition rep, std::optional<std::int32_t> converted = {}) {
  SchemaElement e;
  e.name = std::move(name);
  e.type = type;
  e.repetition = rep;
  e.converted_type = converted;
  return e;
}

// The root of a test schema of `children` columns.
inline SchemaElement root(std::int32_t children) {
  SchemaElement e;
  e.name = "schema";
  e.num_children = children;
  return e;
}

// A small list file that decodes to a lot: `groups` row groups of `rows` rows, every row the
// counter "ST/HK/00700" and the name `name` (one dictionary entry each).
inline std::vector<std::uint8_t> repetitive_list(std::size_t groups, std::size_t rows, const std::string& name) {
  auto text = [](const char* n) { return leaf(n, PhysicalType::byte_array, Repetition::required, converted::utf8); };
  std::vector<std::uint8_t> out;
  ParquetWriter w(out, {root(2), text("counter_id"), text("name")}, {});
  for (std::size_t g = 0; g < groups; ++g) {
    w.begin_row_group();
    for (const std::string& value : {std::string("ST/HK/00700"), name}) {
      Values v(PhysicalType::byte_array, 0);
      for (std::size_t r = 0; r < rows; ++r) v.push_bytes(value);
      w.write_batch(v, {}, {});
      w.close_column();
    }
    w.end_row_group();
  }
  w.close();
  return out;
}

inline std::string show(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

}  // namespace engine_search::parquet::testing
