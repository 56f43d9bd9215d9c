// The checkout a benchmark program runs its generators from: MC_SOURCE_DIR, else the first folder
// holding the security-list generator, from the working folder (`make bench` runs from the
// checkout) or upwards from the program.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace bench {

inline std::filesystem::path source_dir() {
  if (const char* root = std::getenv("MC_SOURCE_DIR")) return root;
  std::error_code ec;
  for (auto start : {std::filesystem::current_path(ec), std::filesystem::read_symlink("/proc/self/exe", ec).parent_path()})
    for (auto p = start; !p.empty() && p != p.parent_path(); p = p.parent_path())
      if (std::filesystem::exists(p / "bench" / "security_list_gen.mjs")) return p;
  return std::filesystem::current_path(ec);
}

}  // namespace bench
