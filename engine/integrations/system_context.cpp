/*
 * Gathers the facts a crash report gives about its own process, from /proc, os-release, uname and
 * sysconf. Stack capture reads the module list afresh on each call and uses it to name the file
 * behind each frame, while the system facts are read once and then shared. Sources that fail leave
 * fields or lists empty, or hand over to a fallback, so a report can still be built from what
 * remains.
 */
#include "engine/integrations/system_context.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/stacktrace.hpp>

namespace engine::integrations {
namespace {

std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  // Copies until the stream ends instead of asking for a size first, because files under /proc
  // report a size of zero.
  text << in.rdbuf();
  return text.str();
}

// A value of os-release: KEY=value or KEY="value".
std::string os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The "=" must follow the key directly, so "NAME" does not match a line such as "NAME_X=1".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      auto value = line.substr(key.size() + 1);
      // The length check keeps a lone quote character from counting as both its opening and
      // closing quote.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

bool parse_hex(std::string_view text, std::uintptr_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The whole text must be hex digits: "7f0g" stops at "g" and fails, as do empty text and values
  // too large for the type.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

SystemContext read_system_context() {
  SystemContext c;
  utsname names{};
  const bool have_uname = ::uname(&names) == 0;
  const auto release = read_text_file("/etc/os-release");
  c.os.name = os_release_value(release, "NAME");
  c.os.version = os_release_value(release, "VERSION_ID");
  if (have_uname) {
    // The kernel's name, such as "Linux", stands in only when os-release gave no name.
    if (c.os.name.empty()) c.os.name = names.sysname;
    c.os.kernel_version = names.release;
    c.device.arch = names.machine;
  }
  c.device.processor_count = std::thread::hardware_concurrency();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, so both values must be positive before they are cast to
  // unsigned. Otherwise memory_size keeps its initial value.
  if (pages > 0 && page_size > 0) c.device.memory_size = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#if defined(__clang__)
  c.runtime.name = "clang";
#elif defined(__GNUC__)
  c.runtime.name = "gcc";
#else
  c.runtime.name = "c++";
#endif
  c.runtime.version = __VERSION__;
  return c;
}

}  // namespace

std::vector<StackFrame> capture_stack_frames(std::size_t skip) {
  std::vector<StackFrame> frames;
  try {
    // One more frame to skip: this function.
    const boost::stacktrace::stacktrace trace(skip + 1, 128);
    // Modules are named as the module list names them (absolute paths), so a frame and its module
    // entry match; the loader's own name is the fallback.
    const auto modules = loaded_modules();
    frames.reserve(trace.size());
    for (const auto& f : trace) {
      StackFrame frame;
      frame.address = reinterpret_cast<std::uintptr_t>(f.address());
      frame.function = f.name();
      const auto in = std::find_if(modules.begin(), modules.end(), [&](const LoadedModule& m) {
        // The first test keeps the unsigned subtraction from wrapping. With start 0x1000 and size
        // 0x3000, 0x3fff is inside and 0x4000 is not.
        return frame.address >= m.start && frame.address - m.start < m.size;
      });
      Dl_info info{};
      if (in != modules.end()) frame.module = in->path;
      else if (::dladdr(f.address(), &info) != 0 && info.dli_fname != nullptr) frame.module = info.dli_fname;
      frames.push_back(std::move(frame));
    }
  } catch (...) {
    // A report without frames is still worth sending.
  }
  // Boost lists the innermost frame first, and callers expect the outermost first. This stands
  // after the catch so that frames gathered before an exception are put in order too.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::vector<LoadedModule> parse_proc_maps(std::string_view maps) {
  std::vector<LoadedModule> modules;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::uintptr_t> ends;
  while (!maps.empty()) {
    const auto eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    // The line is consumed before any check, so each "continue" below still moves on and the loop
    // ends.
    maps.remove_prefix(eol == std::string_view::npos ? maps.size() : eol + 1);

    // start-end perms offset dev inode path
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    std::uintptr_t start = 0, end = 0;
    if (!parse_hex(line.substr(0, dash), start) || !parse_hex(line.substr(dash + 1, space - dash - 1), end)) continue;
    const auto slash = line.find('/');
    // Mappings without a file path, such as [heap] or anonymous memory, are dropped here.
    if (slash == std::string_view::npos || end <= start) continue;
    std::string path(line.substr(slash));
    // Linux adds this ten-character suffix once the mapped file is unlinked. Removing it lets such
    // mappings share one entry with others of the same path.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);

    // The candidate index is the slot a new module would take; for a known path the map keeps the
    // old index. The key is a copy, so path can still be moved below.
    auto [it, inserted] = index.try_emplace(path, modules.size());
    if (inserted) {
      modules.push_back({std::move(path), start, 0});
      ends.push_back(end);
    } else {
      auto& m = modules[it->second];
      auto& e = ends[it->second];
      m.start = std::min(m.start, start);
      e = std::max(e, end);
    }
  }
  // Sizes wait until all the lines are merged: 1000-2000 and 3000-5000 (hex) of one file give
  // start 1000 and size 4000, gap included.
  for (std::size_t i = 0; i < modules.size(); ++i) modules[i].size = ends[i] - modules[i].start;
  return modules;
}

std::vector<LoadedModule> loaded_modules() { return parse_proc_maps(read_text_file("/proc/self/maps")); }

const SystemContext& system_context() {
  // Initialization of a local static is thread-safe, so concurrent first callers get the same
  // finished object.
  static const SystemContext context = read_system_context();
  return context;
}

}  // namespace engine::integrations
