// Test double of MacSystemSource: files by path, system control values by name and a host UUID,
// all set by the test; anything not set answers "cannot be read".
#pragma once

#include <map>

#include "engine-native/system_info/mac.h"

namespace engine_native::system_info {

class FakeMacSystemSource final : public MacSystemSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, std::string, std::less<>> sysctl;
  std::optional<std::array<std::uint8_t, 16>> uuid;

  std::optional<std::string> read_file(std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> sysctl_value(std::string_view name) override {
    auto it = sysctl.find(name);
    if (it == sysctl.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::array<std::uint8_t, 16>> host_uuid() override { return uuid; }
};

}  // namespace engine_native::system_info
