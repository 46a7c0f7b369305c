#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvid {

// The five framed lines printed once the stored tasks are loaded, each ended by a line feed.
// The count is right-aligned in four columns; a longer count widens its line.
std::string banner_text(std::size_t task_count);

// An empty line, the page's address on this machine, with an access password the line that
// says it is in force (never the password), and another empty line.
std::string access_line(std::uint16_t port, bool password_in_force);

}  // namespace corvid
