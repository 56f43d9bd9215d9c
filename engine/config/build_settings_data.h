// Private: the table that the configure step generates from the build settings file.
#pragma once

#include <cstddef>
#include <string_view>

namespace engine::config::detail {

struct BuildSettingEntry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};

extern const BuildSettingEntry build_setting_entries[];
extern const std::size_t build_setting_count;

}  // namespace engine::config::detail
