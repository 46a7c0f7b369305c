#pragma once

#include <span>
#include <string_view>

// The process's own words on its standard output and standard error. Each call is one
// write of the whole text followed by a flush, so texts of concurrent runs never interleave
// mid-line and none waits in a buffer when the process ends abruptly. A write that fails (a
// closed or full stream) is dropped: the console is the last place anything is reported.
namespace corvid::console {

// The text as given, on standard output (the banner, the access line, the usage text).
void print(std::string_view text);

// One line on standard error: the parts one after another, then a line feed.
void print_error_line(std::span<const std::string_view> parts);

// The same for parts given one by one (anything that converts to std::string_view), as
// arguments rather than a braced list since some callers are coroutines: g++ 12 coroutines
// (src/README.md).
template <class... Parts>
void print_error_line(const Parts&... parts) {
  const std::string_view views[] = {std::string_view(parts)...};
  print_error_line(std::span<const std::string_view>(views));
}

}  // namespace corvid::console
