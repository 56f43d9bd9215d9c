#include "engine-search/request/security_list.h"

#include <array>
#include <cmath>
#include <cstring>

#include "engine/util/text/utf8.h"

namespace engine_search::request {

namespace pq = engine_search::parquet;
using engine::components::stock::counter_default;
using engine::components::stock::parse_counter;

namespace {

bool is_text(const pq::SchemaElement& e) {
  if (e.logical_type) {
    auto k = e.logical_type->kind;
    if (k == pq::logical::string || k == pq::logical::json || k == pq::logical::enum_) return true;
  }
  if (e.converted_type) {
    auto c = *e.converted_type;
    if (c == pq::converted::utf8 || c == pq::converted::json || c == pq::converted::enum_) return true;
  }
  return false;
}

std::optional<std::int32_t> decimal_scale(const pq::SchemaElement& e) {
  if (e.logical_type && e.logical_type->kind == pq::logical::decimal) return e.logical_type->decimal_scale;
  if (e.converted_type && *e.converted_type == pq::converted::decimal) return e.scale.value_or(0);
  return std::nullopt;
}

bool is_unsigned(const pq::SchemaElement& e) {
  if (e.logical_type && e.logical_type->kind == pq::logical::integer) return !e.logical_type->int_signed;
  if (e.converted_type) {
    auto c = *e.converted_type;
    return c == pq::converted::uint_8 || c == pq::converted::uint_16 || c == pq::converted::uint_32 ||
           c == pq::converted::uint_64;
  }
  return false;
}

// A big-endian two's-complement integer of any length, as a double.
double big_endian_number(std::string_view bytes) {
  if (bytes.empty()) return 0;
  bool negative = static_cast<unsigned char>(bytes[0]) & 0x80;
  double v = 0;
  for (unsigned char c : bytes) v = v * 256 + (negative ? static_cast<unsigned char>(~c) : c);
  return negative ? -(v + 1) : v;
}

}  // namespace

ColumnCells::ColumnCells(const pq::SchemaElement& element, const pq::Column& column, pq::ColumnBatch batch)
    : element_(&element), column_(&column), batch_(std::move(batch)), rows_(batch_.entries) {
  is_text_ = is_text(element);
  decimal_scale_ = decimal_scale(element);
  is_unsigned_ = is_unsigned(element);
}

Cell ColumnCells::next() {
  Cell c;
  if (!column_) return c;
  std::size_t row = row_++;
  if (column_->max_def > 0 && batch_.def[row] != column_->max_def) return c;
  const pq::Values& v = batch_.values;
  std::size_t i = value_++;
  auto scaled = [&](double unscaled) {
    c.kind = Cell::Kind::number;
    c.number = decimal_scale_ ? unscaled / std::pow(10.0, *decimal_scale_) : unscaled;
  };
  switch (v.type) {
    case pq::PhysicalType::boolean:
      c.kind = Cell::Kind::boolean;
      c.boolean = v.fixed[i] != 0;
      return c;
    case pq::PhysicalType::int32: {
      std::int32_t x;
      std::memcpy(&x, v.fixed.data() + i * 4, 4);
      scaled(is_unsigned_ ? static_cast<double>(static_cast<std::uint32_t>(x)) : static_cast<double>(x));
      return c;
    }
    case pq::PhysicalType::int64: {
      std::int64_t x;
      std::memcpy(&x, v.fixed.data() + i * 8, 8);
      scaled(is_unsigned_ ? static_cast<double>(static_cast<std::uint64_t>(x)) : static_cast<double>(x));
      return c;
    }
    case pq::PhysicalType::float_:
    case pq::PhysicalType::double_: {
      double x;
      if (v.type == pq::PhysicalType::float_) {
        float f;
        std::memcpy(&f, v.fixed.data() + i * 4, 4);
        x = f;
      } else {
        std::memcpy(&x, v.fixed.data() + i * 8, 8);
      }
      if (std::isfinite(x)) c.kind = Cell::Kind::number, c.number = x;
      return c;
    }
    case pq::PhysicalType::int96:
      return c;
    case pq::PhysicalType::byte_array:
    case pq::PhysicalType::fixed_len_byte_array: {
      auto raw = v.raw_at(i);
      if (decimal_scale_) {
        scaled(big_endian_number(raw));
        return c;
      }
      bool valid = engine::util::text::is_valid_utf8(raw);
      if (valid) {
        c.kind = Cell::Kind::text;
        c.text = raw;
      } else if (is_text_ && v.type == pq::PhysicalType::byte_array) {
        c.kind = Cell::Kind::unreadable;
      }
      return c;
    }
  }
  return c;
}

namespace {

// The item fields in the order of `SecurityItem`, with the column names that fill them.
enum Slot : std::uint8_t {
  counter_id, score, type, name, name_en, name_cn, name_hk, name_pinyin, name_alias, name_alias_zh,
  name_alias_pinyin, slot_count, no_slot = 255
};

Slot slot_of(std::string_view column) {
  static constexpr std::array<std::pair<std::string_view, Slot>, 12> names{{
      {"counter_id", counter_id}, {"score", score}, {"type", type}, {"name", name}, {"name_en", name_en},
      {"name_cn", name_cn}, {"name_hk", name_hk}, {"name_zh_hk", name_hk}, {"name_cn_pinyin", name_pinyin},
      {"name_en_alias", name_alias}, {"name_cn_alias", name_alias_zh}, {"name_cn_alias_pinyin", name_alias_pinyin},
  }};
  for (const auto& [n, s] : names)
    if (n == column) return s;
  return no_slot;
}

// Applies one cell to the record by its field's rule; false when the rule refuses it.
bool apply(Slot slot, const Cell& c, SecurityItem& item) {
  if (c.kind == Cell::Kind::unreadable) return false;
  switch (slot) {
    case counter_id: {
      if (c.kind != Cell::Kind::text) return false;
      if (c.text.empty() || c.text == "--") {
        item.counter_id = counter_default();
        return true;
      }
      auto parsed = parse_counter(c.text);
      if (!parsed) return false;
      item.counter_id = *parsed;
      return true;
    }
    case score:
      if (c.kind != Cell::Kind::number) return false;
      item.score = c.number;
      return true;
    case type:
    case name:
      if (c.kind != Cell::Kind::text) return false;
      (slot == type ? item.type : item.name).assign(c.text);
      return true;
    default: {
      std::string* target[] = {&item.name_en,    &item.name_cn,       &item.name_hk,         &item.name_pinyin,
                               &item.name_alias, &item.name_alias_zh, &item.name_alias_pinyin};
      std::string& out = *target[slot - name_en];
      if (c.kind == Cell::Kind::null) {
        out.clear();
        return true;
      }
      if (c.kind != Cell::Kind::text) return false;
      out.assign(c.text);
      return true;
    }
  }
}

}  // namespace

std::expected<std::vector<SecurityItem>, std::string> read_security_list(std::span<const std::uint8_t> input,
                                                                        const pq::ReadLimits& limits) {
  std::optional<pq::ParquetFile> file;
  try {
    file.emplace(pq::ParquetFile::open(input, limits));
  } catch (const pq::ParquetError& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<SecurityItem> items;
  const auto& fields = file->fields();
  // Which top-level field fills which item field. A field named twice (both names of name_hk
  // included) makes every row's object carry a duplicate, and no counter column every row miss it.
  std::vector<std::pair<std::size_t, Slot>> used;
  std::array<int, slot_count> seen{};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    Slot s = slot_of(fields[f].name);
    if (s == no_slot) continue;
    if (seen[s]++) return items;
    used.emplace_back(f, s);
  }
  if (!seen[counter_id]) return items;

  const auto& schema = file->metadata().schema;
  for (std::size_t g = 0; g < file->row_group_count(); ++g) {
    auto rows = static_cast<std::size_t>(file->metadata().row_groups[g].num_rows);
    std::vector<std::pair<Slot, ColumnCells>> cells;
    bool readable = true;
    for (auto [f, slot] : used) {
      const auto& field = fields[f];
      if (!field.column) {
        cells.emplace_back(slot, ColumnCells());
        continue;
      }
      try {
        const auto& column = file->columns()[*field.column];
        auto batch = file->read_column(g, *field.column);
        if (batch.entries != rows) {
          readable = false;
          break;
        }
        cells.emplace_back(slot, ColumnCells(schema[column.schema_index], column, std::move(batch)));
      } catch (const pq::DecodedSizeError& e) {
        return std::unexpected(std::string(e.what()));
      } catch (const pq::ParquetError&) {
        readable = false;
        break;
      }
    }
    if (!readable) continue;
    items.reserve(items.size() + rows);
    for (std::size_t r = 0; r < rows; ++r) {
      SecurityItem item;
      bool ok = true;
      for (auto& [slot, column] : cells) {
        Cell c = column.next();
        if (ok && !apply(slot, c, item)) ok = false;
      }
      if (ok) items.push_back(std::move(item));
    }
  }
  return items;
}

std::string file_version(const pq::FileMetaData& metadata) {
  if (!metadata.key_value_metadata) return "";
  for (const auto& kv : *metadata.key_value_metadata)
    if (kv.key == "checksum") return kv.value.value_or("");
  return "";
}

}  // namespace engine_search::request
