/*
 * Turns the process arguments into one of three outcomes, leaving printing and exiting to the
 * caller. parse_command_line first checks the encoding of the arguments, then takes them in pairs:
 * option_named identifies the option and take_value stores its value in a PartialConfig. The first
 * error or -h ends the walk; otherwise the collected values are resolved over those of the file.
 */
#include "config/command_line.hpp"

#include <optional>

#include "core/text_rules.hpp"

namespace corvid {

namespace {

constexpr std::string_view kDefaultProgramName = "corvidpaint";

enum class Option { key, url, port, limit, help };

std::optional<Option> option_named(std::string_view argument) {
  if (argument == "-key")
    return Option::key;
  if (argument == "-url")
    return Option::url;
  if (argument == "-port")
    return Option::port;
  if (argument == "-c")
    return Option::limit;
  if (argument == "-h")
    return Option::help;
  return std::nullopt;
}

std::string not_a_number(std::string_view option) {
  return "参数 " + std::string(option) + " 必须为数字";
}

// Reads one option's value into `values`; the error message when it is missing or bad.
std::optional<std::string> take_value(Option option, std::string_view argument,
                                      const std::string* value, PartialConfig& values) {
  // A null pointer means the option came last. A blank value counts as missing too; the trimming
  // is for this test alone, and the text is stored as given.
  if (value == nullptr || trim_white_space(*value).empty()) {
    return "参数 " + std::string(argument) + " 缺少值";
  }
  switch (option) {
    case Option::key:
      values.api_key = *value;
      break;
    case Option::url:
      values.api_url = *value;
      break;
    case Option::port:
      values.port = parse_port(*value);
      // An empty result here is an error that stops the start, whereas a bad number in the
      // configuration file merely leaves the value absent.
      if (!values.port)
        return not_a_number(argument);
      break;
    case Option::limit:
      values.max_concurrent = parse_limit(*value);
      if (!values.max_concurrent)
        return not_a_number(argument);
      break;
    // Not reached from parse_command_line, which returns on -h before asking for a value; the case
    // keeps the switch complete.
    case Option::help:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string usage_text(std::string_view name) {
  const std::string program(name);
  const std::string port = std::to_string(kDefaultPort);
  const std::string limit = std::to_string(kDefaultMaxConcurrent);
  const std::string lines[] = {
      "用法:",
      "  " + program + " -key <API_KEY> -url <API_URL> -port <PORT> -c <MAX_CONCURRENT>",
      "  " + program + " -h",
      "",
      "参数:",
      "  -key   API Key（可被配置文件中的 API_KEY 提供）",
      "  -url   API 地址（可被配置文件中的 API_URL 提供）",
      "  -port  服务端口（可被配置文件中的 PORT 提供，默认 " + port + "）",
      "  -c     最大并发数（可被配置文件中的 MAX_CONCURRENT 提供，默认 " + limit + "）",
      "  -h     显示帮助信息",
      "",
      "配置文件:",
      "  当前工作目录: 配置.env",
      "  内容格式:",
      "    API_KEY=xxx",
      "    API_URL=xxx",
      "    PORT=" + port,
      "    MAX_CONCURRENT=" + limit,
  };
  std::string text = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i)
    text += "\n" + lines[i];
  return text;
}

CommandLineOutcome parse_command_line(std::span<const std::string> arguments,
                                      const PartialConfig& file) {
  // A pass of its own, so that a badly encoded argument is reported even behind -h or an unknown
  // option, and later messages can quote arguments as text.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!is_valid_utf8(arguments[i])) {
      return ErrorOutcome{"参数 " + std::to_string(i) + " 不是有效的 UTF-8 文本"};
    }
  }
  // The name only appears in the help text; one that is not UTF-8 is replaced there.
  const std::string_view name = arguments.empty() || !is_valid_utf8(arguments[0])
                                    ? kDefaultProgramName
                                    : std::string_view(arguments[0]);

  PartialConfig values;
  // With "-port 80 -c 5" the options are at 1 and 3. A repeated option overwrites the earlier
  // value, so the last one counts.
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& argument = arguments[i];
    const auto option = option_named(argument);
    if (!option) {
      return ErrorOutcome{"未知参数: " + argument + "\n\n" + usage_text(name)};
    }
    // Tested before the value is looked up, since -h takes none; an error in an option to its left
    // has already been returned.
    if (*option == Option::help)
      return HelpOutcome{usage_text(name)};
    const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
    if (auto error = take_value(*option, argument, value, values)) {
      return ErrorOutcome{std::move(*error)};
    }
  }
  return RunOutcome{resolve_config(values, file)};
}

}  // namespace corvid
