#include "core/console.hpp"

#include <cstdio>
#include <string>

namespace corvid::console {
namespace {

void write_whole(std::FILE* stream, std::string_view text) {
  // Dropped on failure, as the header says; fwrite's count is therefore not looked at.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
  static_cast<void>(std::fflush(stream));
}

}  // namespace

void print(std::string_view text) {
  write_whole(stdout, text);
}

void print_error_line(std::span<const std::string_view> parts) {
  std::size_t size = 1;
  for (std::string_view part : parts)
    size += part.size();
  std::string line;
  line.reserve(size);
  for (std::string_view part : parts)
    line.append(part);
  line.push_back('\n');
  write_whole(stderr, line);
}

}  // namespace corvid::console
