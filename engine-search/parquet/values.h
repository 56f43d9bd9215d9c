// Decoded values of one column: fixed-width values as their little-endian bytes side by side
// (booleans one byte each, 0 or 1), byte arrays as one heap with offsets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine-search/parquet/metadata.h"

namespace engine_search::parquet {

// Bytes per value of a fixed-width type (booleans take one), 0 for BYTE_ARRAY.
std::size_t value_width(PhysicalType type, std::int32_t type_length);

struct Values {
  PhysicalType type = PhysicalType::boolean;
  std::size_t width = 1;                    // bytes per fixed-width value; 0 for BYTE_ARRAY
  std::vector<std::uint8_t> fixed;          // fixed-width values
  std::vector<std::size_t> offsets{0};      // BYTE_ARRAY: value i is heap[offsets[i], offsets[i+1])
  std::vector<std::uint8_t> heap;

  Values() = default;
  Values(PhysicalType t, std::int32_t type_length) : type(t), width(value_width(t, type_length)) {}

  std::size_t size() const noexcept { return width ? fixed.size() / width : offsets.size() - 1; }
  std::size_t byte_size() const noexcept { return width ? fixed.size() : heap.size(); }
  void clear() {
    fixed.clear();
    heap.clear();
    offsets.assign(1, 0);
  }
  std::span<const std::uint8_t> fixed_at(std::size_t i) const { return {fixed.data() + i * width, width}; }
  std::string_view bytes_at(std::size_t i) const {
    return {reinterpret_cast<const char*>(heap.data()) + offsets[i], offsets[i + 1] - offsets[i]};
  }
  // The raw bytes of value i whatever the type.
  std::string_view raw_at(std::size_t i) const {
    if (!width) return bytes_at(i);
    return {reinterpret_cast<const char*>(fixed.data()) + i * width, width};
  }
  void push_bytes(std::string_view v) {
    heap.insert(heap.end(), v.begin(), v.end());
    offsets.push_back(heap.size());
  }
  void push_raw(std::string_view v) {
    if (width)
      fixed.insert(fixed.end(), v.begin(), v.end());
    else
      push_bytes(v);
  }
  // Appends value i of `other` (same type).
  void push_from(const Values& other, std::size_t i) { push_raw(other.raw_at(i)); }
};

}  // namespace engine_search::parquet
