#include "engine-search/request/security_list.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <cmath>
#include <cstring>

#include "engine-search/parquet/encoding.h"
#include "engine-search/parquet/parallel.h"
#include "engine/util/text/utf8.h"

#include <fmt/format.h>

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

// A text is valid UTF-8; ASCII runs are checked eight bytes at a time.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return engine::util::text::is_valid_utf8(s.substr(i));
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return engine::util::text::is_valid_utf8(s.substr(i));
  return true;
}

// How one value of a text column reads.
enum class TextKind : std::uint8_t { text, null, unreadable };

// Fills the rows of one row group column by column, by the item reader's rules: a row a rule
// refuses is marked in `keep`.
class RowGroupFill {
 public:
  RowGroupFill(const pq::ParquetFile& file, SecurityRows& rows, std::vector<std::uint8_t>& keep, std::size_t base)
      : file_(file), rows_(rows), keep_(keep), base_(base) {}

  // One field from its column chunk; throws `ParquetError` when the chunk cannot be read, or
  // holds another number of rows than `count`.
  void column(Slot slot, const pq::Column& column, std::size_t group, std::size_t count) {
    const pq::SchemaElement& e = file_.metadata().schema[column.schema_index];
    if (column.type == pq::PhysicalType::byte_array && !decimal_scale(e) && slot != score) {
      texts(slot, column, e, group, count);
      return;
    }
    auto batch = file_.read_column(group, column_index(column));
    if (batch.entries != count) throw pq::ParquetError("column chunk with another number of rows");
    ColumnCells cells(e, column, std::move(batch));
    for (std::size_t r = 0; r < count; ++r) {
      Cell c = cells.next();
      if (!apply(slot, c, base_ + r)) keep_[base_ + r] = 0;
    }
  }

 private:
  std::size_t column_index(const pq::Column& column) const { return static_cast<std::size_t>(&column - file_.columns().data()); }

  // Applies one cell to a row by its field's rule; false when the rule refuses it.
  bool apply(Slot slot, const Cell& c, std::size_t row) {
    if (c.kind == Cell::Kind::unreadable) return false;
    switch (slot) {
      case counter_id:
        return c.kind == Cell::Kind::text && counter(c.text, row);
      case score:
        if (c.kind != Cell::Kind::number) return false;
        rows_.scores()[row] = c.number;
        return true;
      default: {
        auto& t = rows_.texts(text_field(slot));
        if (c.kind == Cell::Kind::null) {
          t.rows[row] = 0;
          return slot != type && slot != name;
        }
        if (c.kind != Cell::Kind::text) return false;
        if (!t.add(c.text, t.rows[row])) throw pq::ParquetError("security list texts past 4 GiB");
        return true;
      }
    }
  }

  bool counter(std::string_view text, std::size_t row) {
    auto& out = rows_.counters()[row];
    if (text.empty() || text == "--") {
      out = counter_default();
      return true;
    }
    auto parsed = parse_counter(text);
    if (!parsed) return false;
    out = *parsed;
    return true;
  }

  static SecurityRows::TextField text_field(Slot slot) { return static_cast<SecurityRows::TextField>(slot - type); }

  // A text column, page by page, its values decoded straight into the field's store: a
  // dictionary entry is checked and stored once, and each row takes its number.
  void texts(Slot slot, const pq::Column& column, const pq::SchemaElement& e, std::size_t group, std::size_t count) {
    const bool marked_text = is_text(e);
    const bool nullable_text = slot != counter_id && slot != type && slot != name;
    auto reader = file_.column_reader(group, column_index(column));
    SecurityRows::Texts* store = slot == counter_id ? nullptr : &rows_.texts(text_field(slot));
    if (store) {
      // Room for the chunk's texts from its metadata, within what the limits allow.
      const auto& meta = *file_.metadata().row_groups[group].columns[column_index(column)].meta_data;
      auto size = static_cast<std::size_t>(std::max<std::int64_t>(meta.total_uncompressed_size, 0));
      auto stored = static_cast<std::size_t>(std::max<std::int64_t>(meta.total_compressed_size, 0));
      std::size_t hint = std::min({size, stored * 16, file_.limits().max_decoded_bytes,
                                   file_.limits().max_total_decoded_bytes - std::min(file_.decoded_bytes(), file_.limits().max_total_decoded_bytes)});
      pq::grow_for(store->heap, hint);
      pq::grow_for(store->starts, count);
    }

    // What one value gives: its kind and, for a text, its number in the store.
    auto value = [&](std::string_view v, TextKind& kind, std::uint32_t& number) {
      kind = valid_utf8(v) ? TextKind::text : (marked_text ? TextKind::unreadable : TextKind::null);
      number = 0;
      if (kind == TextKind::text && store && !store->add(v, number)) throw pq::ParquetError("security list texts past 4 GiB");
    };
    auto put = [&](std::size_t row, TextKind kind, std::uint32_t number, std::string_view v) {
      bool ok;
      if (kind == TextKind::unreadable) {
        ok = false;
      } else if (kind == TextKind::null) {
        ok = nullable_text;
        if (store) store->rows[row] = 0;
      } else if (store) {
        store->rows[row] = number;
        ok = true;
      } else {
        ok = counter(v, row);
      }
      if (!ok) keep_[row] = 0;
    };

    // The dictionary, once per chunk: its entries' kinds and numbers (a counter is parsed per row).
    const pq::Values* dictionary = nullptr;
    std::vector<TextKind> dict_kinds;
    std::vector<std::uint32_t> dict_numbers;
    std::vector<std::uint32_t> indices;
    std::vector<std::string_view> plain;
    pq::Values decoded(pq::PhysicalType::byte_array, 0);

    pq::ColumnBatch levels;
    pq::RawPage page;
    std::size_t row = base_, end = base_ + count;
    while (true) {
      levels.clear();
      if (!reader.next_raw_page(levels, page)) break;
      if (page.entries > end - row) throw pq::ParquetError("column chunk with another number of rows");
      const bool has_def = column.max_def > 0;
      std::size_t charged = 0;
      // The values of the page as views, in order.
      auto each_present = [&](auto&& take) {
        std::size_t v = 0;
        for (std::size_t k = 0; k < page.entries; ++k) {
          if (has_def && levels.def[k] != column.max_def) {
            put(row + k, TextKind::null, 0, {});
            continue;
          }
          take(row + k, v++);
        }
      };
      switch (page.encoding) {
        case pq::Encoding::plain_dictionary:
        case pq::Encoding::rle_dictionary: {
          if (page.present > 0) {
            const pq::Values* dict = reader.dictionary();
            if (!dict) throw pq::ParquetError("dictionary-encoded page without a dictionary");
            if (dict != dictionary) {
              dictionary = dict;
              dict_kinds.resize(dict->size());
              dict_numbers.resize(dict->size());
              for (std::size_t i = 0; i < dict->size(); ++i) value(dict->bytes_at(i), dict_kinds[i], dict_numbers[i]);
            }
            if (page.values.empty()) throw pq::ParquetError("dictionary indices missing");
            indices.clear();
            pq::decode_rle_hybrid(page.values.subspan(1), page.values[0], page.present, indices);
            const std::size_t n = dictionary->size();
            each_present([&](std::size_t r, std::size_t v) {
              std::uint32_t i = indices[v];
              if (i >= n) throw pq::ParquetError("dictionary index " + std::to_string(i) + " out of range");
              // Each row counts as the text it reads as, though the text is stored once.
              charged += dictionary->offsets[i + 1] - dictionary->offsets[i];
              put(r, dict_kinds[i], dict_numbers[i], store ? std::string_view{} : dictionary->bytes_at(i));
            });
          }
          break;
        }
        case pq::Encoding::plain: {
          // Length-prefixed values read in place.
          pq::Bytes data = page.values;
          std::size_t pos = 0;
          each_present([&](std::size_t r, std::size_t) {
            if (data.size() - pos < 4) throw pq::ParquetError("PLAIN byte array length past the end of the page");
            std::uint32_t len = data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
            pos += 4;
            if (len > data.size() - pos) throw pq::ParquetError("PLAIN byte array past the end of the page");
            std::string_view v(reinterpret_cast<const char*>(data.data()) + pos, len);
            pos += len;
            TextKind kind;
            std::uint32_t number;
            value(v, kind, number);
            put(r, kind, number, v);
            charged += len;
          });
          break;
        }
        default: {
          // The other encodings through the general decoders.
          decoded.clear();
          switch (page.encoding) {
            case pq::Encoding::delta_length_byte_array:
              pq::decode_delta_length_byte_array(page.values, page.present, decoded);
              break;
            case pq::Encoding::delta_byte_array:
              pq::decode_delta_byte_array(page.values, page.present, decoded, file_.limits().max_page_bytes);
              break;
            default:
              throw pq::ParquetError("unsupported value encoding of a text column");
          }
          if (decoded.size() < page.present) throw pq::ParquetError("page holds fewer values than its levels");
          each_present([&](std::size_t r, std::size_t v) {
            auto text = decoded.bytes_at(v);
            TextKind kind;
            std::uint32_t number;
            value(text, kind, number);
            put(r, kind, number, text);
          });
          charged += decoded.byte_size();
          break;
        }
      }
      file_.charge_decoded(charged);
      row += page.entries;
    }
    if (row != end) throw pq::ParquetError("column chunk with another number of rows");
  }

  const pq::ParquetFile& file_;
  SecurityRows& rows_;
  std::vector<std::uint8_t>& keep_;
  std::size_t base_;
};

}  // namespace

std::expected<SecurityRows, std::string> read_security_list(std::span<const std::uint8_t> input,
                                                           const pq::ReadLimits& limits) {
  std::optional<pq::ParquetFile> file;
  try {
    file.emplace(pq::ParquetFile::open(input, limits));
  } catch (const pq::ParquetError& e) {
    return std::unexpected(std::string(e.what()));
  }
  SecurityRows rows;
  const auto& fields = file->fields();
  // Which top-level field fills which item field. A field named twice (both names of name_hk
  // included) makes every row's object carry a duplicate, and no counter column every row miss it.
  std::vector<std::pair<std::size_t, Slot>> used;
  std::array<int, slot_count> seen{};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    Slot s = slot_of(fields[f].name);
    if (s == no_slot) continue;
    if (seen[s]++) return rows;
    used.emplace_back(f, s);
  }
  if (!seen[counter_id]) return rows;

  // Every row group's rows in place from the start, presized from the row groups' counts; each
  // row counts 16 bytes against the decoded total, so a footer cannot claim rows beyond it.
  const std::size_t groups = file->row_group_count();
  std::vector<std::size_t> bases(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    auto count = static_cast<std::size_t>(file->metadata().row_groups[g].num_rows);
    if (count > (SIZE_MAX >> 5) - bases[g]) return std::unexpected(std::string("the file claims too many rows"));
    bases[g + 1] = bases[g] + count;
  }
  const std::size_t total = bases[groups];
  try {
    file->charge_decoded(total * 16);
    rows.resize(total);
  } catch (const pq::DecodedSizeError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("a list of {} rows does not fit in memory", total));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("a list of {} rows does not fit in memory", total));
  }

  // One task per field, its row groups in order: each fills its own column and marks the rows
  // its rules refuse and the row groups it cannot read. Large lists spread the fields over a few
  // threads; the call still returns only when all are done.
  struct FieldTask {
    std::size_t field;
    Slot slot;
    std::vector<std::uint8_t> keep;
    std::vector<std::uint8_t> lost;
    std::exception_ptr failure;  // a decoded total past the limit, or a failed allocation
  };
  std::vector<FieldTask> tasks;
  tasks.reserve(used.size());
  for (auto [f, slot] : used) tasks.push_back(FieldTask{f, slot, std::vector<std::uint8_t>(total, 1), std::vector<std::uint8_t>(groups, 0), nullptr});
  auto run = [&](FieldTask& task) {
    try {
      for (std::size_t g = 0; g < groups; ++g) {
        std::size_t base = bases[g], count = bases[g + 1] - base;
        const auto& field = fields[task.field];
        // A field that is no plain column (a group, a list) reads null in every row.
        if (!field.column) {
          if (task.slot == counter_id || task.slot == score || task.slot == type || task.slot == name)
            std::fill(task.keep.begin() + static_cast<std::ptrdiff_t>(base), task.keep.begin() + static_cast<std::ptrdiff_t>(base + count), 0);
          continue;
        }
        RowGroupFill fill(*file, rows, task.keep, base);
        try {
          fill.column(task.slot, file->columns()[*field.column], g, count);
        } catch (const pq::DecodedSizeError&) {
          throw;
        } catch (const pq::ParquetError&) {
          task.lost[g] = 1;  // the row group is lost whole
        }
      }
    } catch (...) {
      task.failure = std::current_exception();
    }
  };
  pq::run_jobs(tasks.size(), pq::threads_for(total, tasks.size()), [&](std::size_t i) { run(tasks[i]); });
  for (auto& t : tasks) {
    if (!t.failure) continue;
    try {
      std::rethrow_exception(t.failure);
    } catch (const pq::DecodedSizeError& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const pq::ParquetError& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const std::bad_alloc&) {
      return std::unexpected(fmt::format("a list of {} rows does not fit in memory", total));
    }
  }

  std::vector<std::uint8_t> keep(total, 1);
  bool dropped = false;
  for (const auto& t : tasks) {
    for (std::size_t g = 0; g < groups; ++g)
      if (t.lost[g]) std::fill(keep.begin() + static_cast<std::ptrdiff_t>(bases[g]), keep.begin() + static_cast<std::ptrdiff_t>(bases[g + 1]), 0);
    for (std::size_t r = 0; r < total; ++r) keep[r] &= t.keep[r];
  }
  for (auto k : keep) dropped |= !k;
  if (dropped) rows.keep_only(keep);
  return rows;
}

std::string file_version(const pq::FileMetaData& metadata) {
  if (!metadata.key_value_metadata) return "";
  for (const auto& kv : *metadata.key_value_metadata)
    if (kv.key == "checksum") return kv.value.value_or("");
  return "";
}

}  // namespace engine_search::request
