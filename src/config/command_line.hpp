#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/runtime_config.hpp"

namespace corvid {

// The three outcomes of the command line.
struct RunOutcome {
  RuntimeConfig config;
};
struct HelpOutcome {
  std::string usage;  // printed to standard output; exit status 0
};
struct ErrorOutcome {
  std::string message;  // printed to standard error; exit status 1
};
using CommandLineOutcome = std::variant<RunOutcome, HelpOutcome, ErrorOutcome>;

// `arguments` are the process arguments as received, the program's name first. Every
// argument must be valid UTF-8 (else an error naming its position, the first argument after
// the name being 1); then the options are walked left to right and resolved over `file`.
CommandLineOutcome parse_command_line(std::span<const std::string> arguments,
                                      const PartialConfig& file);

// The help text, without a final line feed.
std::string usage_text(std::string_view program_name);

}  // namespace corvid
