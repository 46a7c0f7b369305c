#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "config/runtime_config.hpp"

namespace corvid {

// Rewrites the configuration file atomically (a temporary file in the same directory,
// renamed over it) with mode 0600, since it holds the key. PORT and MAX_CONCURRENT lines are
// written only when they differ from the defaults, and an ACCESS_PASSWORD line, last, only
// when a password is set. On failure the file is as it was, no temporary file is left, and
// the result is the system's description of the step that failed.
[[nodiscard]] std::expected<void, std::string> write_config_file(
    const RuntimeConfig& config,
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

// Removes the temporary files that write_config_file leaves beside `file` when the process is
// killed during a rewrite ("." + the file's name + "." + six letters or digits, as mkstemp
// makes them); they may hold the key. Only plain files of this user with exactly that name
// go; anything else, and any file that cannot be removed, stays. Returns how many went.
std::size_t remove_leftover_config_temporaries(
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

}  // namespace corvid
