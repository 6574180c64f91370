#pragma once
// Files and per-user folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "velk/base/result.h"

namespace velk::files {

// Writes a temporary file beside path (mode `mode`, created exclusively, never
// following a symbolic link), flushes it, and renames it over path.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents,
                          mode_t mode = 0644);
// Reads a whole regular file; refuses symbolic links when no_follow is set.
Result<std::string> read(const std::filesystem::path& path, bool no_follow = false,
                         std::size_t max_bytes = 64 << 20);

// Per-user folders from the XDG variables, falling back to HOME as XDG says.
// nullopt when neither the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> state_home();   // $XDG_STATE_HOME or ~/.local/state

}  // namespace velk::files
