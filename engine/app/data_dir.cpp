#include "engine/app/data_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "engine/log/log.h"
#include "engine/runtime/fault.h"

namespace engine::app {
namespace {

constexpr std::string_view log_target = "engine::app";

// A name that becomes exactly one new path component: no separators, no NUL, not "." or "..".
// Any ".." is refused, so a name can never be read as a step upwards on any platform.
bool is_single_component(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

// Linux stand-in for the roaming application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share.
std::optional<std::filesystem::path> base_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

struct TempFolder {
  std::once_flag once;
  std::optional<std::filesystem::path> path;  // empty after a failed creation, which is remembered
};

TempFolder& temp_folder() {
  static TempFolder folder;
  return folder;
}

const std::filesystem::path& process_temp_folder() {
  auto& folder = temp_folder();
  std::call_once(folder.once, [&] {
    std::error_code ec;
    auto system_temp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    // mkdtemp picks a unique name and creates the folder with mode 0700.
    std::string pattern = (system_temp / "marketcore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder.path = std::filesystem::path(pattern);
  });
  if (!folder.path) fault("temp dir should be created successfully");
  return *folder.path;
}

}  // namespace

std::filesystem::path app_data_dir(std::string_view app_name, std::string_view file_name) {
  if (!is_single_component(file_name)) fault("valid file name");

  if (!is_single_component(app_name)) {
    LOG_WARN(log_target, "refuse app name {:?} as a folder name", app_name);
  } else if (auto base = base_folder()) {
    auto folder = *base / std::filesystem::path(app_name);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories reports success for an existing non-folder only on some versions; check.
    if (!ec && std::filesystem::is_directory(folder, ec)) return folder / std::filesystem::path(file_name);
  }
  LOG_WARN(log_target, "cannot find app dir, and fallback into temp dir without persistence");
  return process_temp_folder() / std::filesystem::path(file_name);
}

}  // namespace engine::app
