// Any argument vector (arguments separated by NUL bytes): the parser answers run (with a
// normalised endpoint), help (the usage text) or an error message, never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "config/command_line.hpp"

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
  const auto outcome = corvid::parse_command_line(arguments, corvid::PartialConfig{});
  if (const auto* run = std::get_if<corvid::RunOutcome>(&outcome)) {
    if (corvid::normalize_api_url(run->config.api_url) != run->config.api_url)
      std::abort();
  } else if (const auto* help = std::get_if<corvid::HelpOutcome>(&outcome)) {
    if (help->usage != corvid::usage_text("corvidpaint"))
      std::abort();
  } else if (std::get<corvid::ErrorOutcome>(outcome).message.empty()) {
    std::abort();
  }
  return 0;
}
