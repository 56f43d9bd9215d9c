// The per-user folder that keeps the files meant to outlive the process ("session",
// "security-list"), named after the application.
#pragma once

#include <filesystem>
#include <string_view>

namespace engine::app {

// The full path of `file_name` in the data folder of `app_name`; makes sure the folder exists but
// never touches the file. Base folder: $XDG_DATA_HOME, else ~/.local/share (Linux stand-in for the
// roaming application-data folder). When the folder cannot be had, or `app_name` is not a single
// safe path component (empty, ".", "..", contains "/", "\\" or NUL), it logs a warning and returns
// a path in the process's own temporary folder (mode 0700, made once, never removed).
// Faults "temp dir should be created successfully" when even that folder cannot be made.
// `file_name` must be a single plain path component (a broken invariant otherwise).
std::filesystem::path app_data_dir(std::string_view app_name, std::string_view file_name);

}  // namespace engine::app
