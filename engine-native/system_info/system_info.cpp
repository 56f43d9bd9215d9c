/*
 * Implements the Linux readers and the host name, which the macOS readers use too. The device id
 * and model come from small files that are read whole, trimmed and then checked, with the empty
 * text for anything unusable; the system version comes from uname. Only a failing gethostname call
 * raises a fault.
 */
#include "engine-native/system_info/system_info.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

#include "engine/runtime/fault.h"

namespace engine_native::system_info {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content;
  // The files read here are a line long; a cap keeps a wrong path from reading something huge.
  constexpr std::size_t cap = 64 * 1024;
  char buffer[4096];
  // The last, partial block makes read() fail while gcount() is above zero, so the second test
  // keeps the tail: 5000 bytes arrive as 4096 and then 904.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    // A file over the cap gives nothing at all, not a shortened text.
    if (content.size() > cap) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return content;
}

// The result is a view into the caller's text, which must stay alive while the view is used.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string host_name() {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  // sysconf gives -1 when there is no fixed limit or the call fails.
  if (max <= 0) max = 255;
  std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) engine::fault("fail to read the host name");
  // POSIX does not promise a terminating NUL when the name is cut to fit, and the string below is
  // built up to the first NUL.
  buffer.back() = '\0';
  std::string name(buffer.data());
  return is_utf8(name) ? name : std::string();
}

std::string LinuxSystemInfo::device_id() {
  auto content = read_small_file(paths_.machine_id);
  if (!content) return {};
  std::string_view id = trim(*content);
  // Exactly 32 characters keep the largest index below, 2 * 15 + 1 = 31, in range.
  if (id.size() != 32) return {};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(id[2 * i]);
    int lo = hex_value(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    // The first digit is the high half: '9' and 'a' give 0x9A.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return format_uuid(bytes);
}

std::string LinuxSystemInfo::device_model() {
  auto content = read_small_file(paths_.product_name);
  if (!content) return {};
  std::string_view model = trim(*content);
  return is_utf8(model) ? std::string(model) : std::string();
}

std::string LinuxSystemInfo::system_version() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  std::string release(names.release);
  return release.empty() || !is_utf8(release) ? std::string("unknown") : release;
}

#ifndef __APPLE__
SystemInfo& current_system_info() {
  static auto* info = new LinuxSystemInfo();
  return *info;
}
#endif

}  // namespace engine_native::system_info
