#pragma once

#include <filesystem>
#include <string_view>

#include "config/runtime_config.hpp"

namespace corvid {

// The settings file values of `file` (配置.env in the working directory by default). A
// missing or unreadable file gives no values; bad lines are passed over, a line that is not
// UTF-8 among them (an ACCESS_PASSWORD line that is not sets access_password_unreadable).
PartialConfig read_config_file(
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

// The line rules of the settings file applied to its text, after a leading UTF-8 byte-order
// mark; each line that is not valid UTF-8 is passed over alone.
PartialConfig parse_config_text(std::string_view text);

}  // namespace corvid
