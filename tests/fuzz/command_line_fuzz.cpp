// Any argument vector (arguments separated by NUL bytes): the parser answers run, help or an
// error, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments{"corvidpaint"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(std::move(current));
  (void)corvid::parse_command_line(arguments, corvid::PartialConfig{});
  return 0;
}
