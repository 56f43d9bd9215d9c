// The rows of a security-list file as `SecurityItem` records, and the version a kept file carries.
//
// `read_security_list` reads the columns the item reader knows and fills the records column by
// column by the item reader's rules (no JSON value per row), text pages decoded straight into
// the list's stores (`SecurityRows`). A row that cannot be read, or
// that the rules refuse, is dropped; a column chunk that cannot be decoded costs the rows of its
// row group. The JSON form of a cell, where the list's types leave it open: DECIMAL is its number,
// dates and times the stored integer, a byte array not marked as text is text when it is valid
// UTF-8 and null otherwise, a text column holding bytes that are not UTF-8 makes its row
// unreadable; non-finite floats, INT96, groups and lists are null. A file that decodes to more than
// the limits' total is an error, not a shorter list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine-search/parquet/reader.h"
#include "engine-search/request/security_item.h"
#include "engine-search/request/security_rows.h"

namespace engine_search::request {

// One value of a row as the item reader sees it.
struct Cell {
  enum class Kind : std::uint8_t { null, boolean, number, text, unreadable };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string_view text;
};

// The cells of one decoded top-level column.
class ColumnCells {
 public:
  // A column that reads null in every row (groups, lists).
  ColumnCells() = default;
  ColumnCells(const parquet::SchemaElement& element, const parquet::Column& column, parquet::ColumnBatch batch);

  std::size_t rows() const noexcept { return rows_; }
  // Cells must be asked for in row order, starting at row 0.
  Cell next();

 private:
  const parquet::SchemaElement* element_ = nullptr;
  const parquet::Column* column_ = nullptr;
  parquet::ColumnBatch batch_;
  std::size_t rows_ = 0;
  std::size_t row_ = 0;
  std::size_t value_ = 0;
  bool is_text_ = false;
  std::optional<std::int32_t> decimal_scale_;
  bool is_unsigned_ = false;
};

std::expected<SecurityRows, std::string> read_security_list(std::span<const std::uint8_t> input,
                                                           const parquet::ReadLimits& limits = {});

// The value of the first key/value entry whose key is exactly "checksum", or "" when there is
// none or it has no value.
std::string file_version(const parquet::FileMetaData& metadata);

}  // namespace engine_search::request
