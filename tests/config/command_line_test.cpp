/*
 * Pins how program arguments, values from the configuration file and built-in defaults combine
 * into one of three outcomes: settings to run with, a help text or an error message. The tests
 * call parse(), which hands over the arguments with the program name at index 0 and, unless a test
 * supplies one, an empty file configuration. Successful runs are compared as whole RuntimeConfig
 * values; help and errors are compared as the text that describe() makes of them.
 */
#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvid {
namespace {

const std::string kEndpointPath = "/v1beta/models/gemini-3-pro-image-preview:generateContent";
const std::string kDefaultUrl = "http://127.0.0.1:8080" + kEndpointPath;

CommandLineOutcome parse(std::vector<std::string> arguments, const PartialConfig& file = {}) {
  return parse_command_line(arguments, file);
}

// What a run must give when neither the arguments nor the file set anything; expected values in
// the table below start from it and change one field.
RuntimeConfig defaults() {
  return {.api_key = "kelp", .api_url = kDefaultUrl, .port = 3004, .max_concurrent = 3};
}

// Turns any outcome into one string, so that a table can mix help and error cases and a failed run
// case can show what came back instead.
std::string describe(const CommandLineOutcome& outcome) {
  if (const auto* run = std::get_if<RunOutcome>(&outcome)) {
    return "run key=" + run->config.api_key + " url=" + run->config.api_url +
           " port=" + std::to_string(run->config.port) +
           " c=" + std::to_string(run->config.max_concurrent);
  }
  if (const auto* help = std::get_if<HelpOutcome>(&outcome))
    return "help:\n" + help->usage;
  // With the other two outcomes ruled out this must be an error; std::get throws on anything else,
  // which fails the test.
  return "error: " + std::get<ErrorOutcome>(outcome).message;
}

TEST(UsageText, IsExact) {
  EXPECT_EQ(usage_text("corvidpaint"),
            "用法:\n"
            "  corvidpaint -key <API_KEY> -url <API_URL> -port <PORT> -c <MAX_CONCURRENT>\n"
            "  corvidpaint -h\n"
            "\n"
            "参数:\n"
            "  -key   API Key（可被配置文件中的 API_KEY 提供）\n"
            "  -url   API 地址（可被配置文件中的 API_URL 提供）\n"
            "  -port  服务端口（可被配置文件中的 PORT 提供，默认 3004）\n"
            "  -c     最大并发数（可被配置文件中的 MAX_CONCURRENT 提供，默认 3）\n"
            "  -h     显示帮助信息\n"
            "\n"
            "配置文件:\n"
            "  当前工作目录: 配置.env\n"
            "  内容格式:\n"
            "    API_KEY=xxx\n"
            "    API_URL=xxx\n"
            "    PORT=3004\n"
            "    MAX_CONCURRENT=3");
  EXPECT_NE(usage_text("./bin/画图").find("  ./bin/画图 -h\n"), std::string::npos);
}

TEST(ParseCommandLine, RunsWithResolvedSettings) {
  struct Case {
    std::vector<std::string> arguments;
    RuntimeConfig expected;
  };
  auto with = [](auto change) {
    RuntimeConfig c = defaults();
    change(c);
    return c;
  };
  // Numbers may carry a plus sign or leading zeros, so "00081" is 81, and 18446744073709551615 is
  // the largest 64-bit value. An option takes the next argument as its value even when that looks
  // like an option: "-key -h" sets the key to "-h" and shows no help. A repeated option keeps its
  // last value, and blanks around a key are kept.
  const Case cases[] = {
      {{"corvidpaint"}, defaults()},
      {{}, defaults()},
      {{"p", "-port", "65535"}, with([](auto& c) { c.port = 65535; })},
      {{"p", "-port", "+80"}, with([](auto& c) { c.port = 80; })},
      {{"p", "-port", "0"}, with([](auto& c) { c.port = 0; })},
      {{"p", "-port", "00081"}, with([](auto& c) { c.port = 81; })},
      {{"p", "-c", "0"}, with([](auto& c) { c.max_concurrent = 0; })},
      {{"p", "-c", "18446744073709551615"},
       with([](auto& c) { c.max_concurrent = 18446744073709551615ull; })},
      {{"p", "-key", "a", "-key", "b"}, with([](auto& c) { c.api_key = "b"; })},
      {{"p", "-key", "  spaced  "}, with([](auto& c) { c.api_key = "  spaced  "; })},
      {{"p", "-key", "-h"}, with([](auto& c) { c.api_key = "-h"; })},
      {{"p", "-key", "-port"}, with([](auto& c) { c.api_key = "-port"; })},
      {{"p", "-url", "http://x:1//"},
       with([](auto& c) { c.api_url = "http://x:1" + kEndpointPath; })},
      {{"p", "-url", "http://x/v1beta/models/m:go/"},
       with([](auto& c) { c.api_url = "http://x/v1beta/models/m:go"; })},
      {{"p", "-c", "5", "-port", "1", "-url", "u", "-key", "k"},
       {.api_key = "k", .api_url = "u" + kEndpointPath, .port = 1, .max_concurrent = 5}},
  };
  for (const auto& c : cases) {
    const auto outcome = parse(c.arguments);
    const auto* run = std::get_if<RunOutcome>(&outcome);
    // Must be an ASSERT: it leaves the test when the outcome is not a run, before the null pointer
    // is dereferenced below.
    ASSERT_NE(run, nullptr) << testing::PrintToString(c.arguments) << " gave " << describe(outcome);
    EXPECT_EQ(run->config, c.expected)
        << testing::PrintToString(c.arguments) << " gave " << describe(outcome);
  }
}

TEST(ParseCommandLine, CommandLineOverFileOverDefaults) {
  PartialConfig file;
  file.api_key = "file-key";
  // The trailing slash shows that an address from the file is completed by the same rules as one
  // from the command line.
  file.api_url = "http://file:1/";
  file.port = 4000;
  file.max_concurrent = 9;

  auto run = std::get<RunOutcome>(parse({"p"}, file)).config;
  EXPECT_EQ(run, (RuntimeConfig{.api_key = "file-key",
                                .api_url = "http://file:1" + kEndpointPath,
                                .port = 4000,
                                .max_concurrent = 9}));

  run = std::get<RunOutcome>(
            parse({"p", "-key", "k", "-url", "http://cli", "-port", "5", "-c", "6"}, file))
            .config;
  EXPECT_EQ(run, (RuntimeConfig{.api_key = "k",
                                .api_url = "http://cli" + kEndpointPath,
                                .port = 5,
                                .max_concurrent = 6}));

  // Each setting falls back on its own.
  PartialConfig port_only;
  // Here the three sources meet in one result: the limit comes from the arguments, the port from
  // the file, and the key and address from the defaults.
  port_only.port = 4000;
  run = std::get<RunOutcome>(parse({"p", "-c", "1"}, port_only)).config;
  EXPECT_EQ(run,
            (RuntimeConfig{
                .api_key = "kelp", .api_url = kDefaultUrl, .port = 4000, .max_concurrent = 1}));
}

TEST(ParseCommandLine, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;  // as describe() writes the outcome
  };
  const std::string usage = usage_text("p");
  const std::string help = "help:\n" + usage;
  // The walk goes left to right and stops at the first help request or error: "-h -port x" gives
  // help, "-port x -h" the port error. A value made only of blanks, the ideographic space
  // included, counts as missing, while " 80" is present but not a number, since nothing is
  // trimmed. 65536 and 18446744073709551616 are each one past the largest value accepted. Only
  // unknown arguments bring the usage text along, and options must match exactly, case and dashes
  // included.
  const Case cases[] = {
      {{"p", "-h"}, help},
      {{"p", "-key", "k", "-h"}, help},
      {{"p", "-h", "-port", "x"}, help},
      {{"p", "-port", "x", "-h"}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", "65536"}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", "-1"}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", "8o8o"}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", " 80"}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", "80 "}, "error: 参数 -port 必须为数字"},
      {{"p", "-port", "+"}, "error: 参数 -port 必须为数字"},
      {{"p", "-c", "-1"}, "error: 参数 -c 必须为数字"},
      {{"p", "-c", "18446744073709551616"}, "error: 参数 -c 必须为数字"},
      {{"p", "-port"}, "error: 参数 -port 缺少值"},
      {{"p", "-port", ""}, "error: 参数 -port 缺少值"},
      {{"p", "-port", " \t"}, "error: 参数 -port 缺少值"},
      {{"p", "-port", "\u3000"}, "error: 参数 -port 缺少值"},
      {{"p", "-c"}, "error: 参数 -c 缺少值"},
      {{"p", "-key"}, "error: 参数 -key 缺少值"},
      {{"p", "-key", "  "}, "error: 参数 -key 缺少值"},
      {{"p", "-url"}, "error: 参数 -url 缺少值"},
      {{"p", "-url", ""}, "error: 参数 -url 缺少值"},
      {{"p", "-port", "1", "-port"}, "error: 参数 -port 缺少值"},
      {{"p", "--port", "80"}, "error: 未知参数: --port\n\n" + usage},
      {{"p", "-help"}, "error: 未知参数: -help\n\n" + usage},
      {{"p", "--help"}, "error: 未知参数: --help\n\n" + usage},
      {{"p", "-PORT", "80"}, "error: 未知参数: -PORT\n\n" + usage},
      {{"p", "80"}, "error: 未知参数: 80\n\n" + usage},
      {{"p", ""}, "error: 未知参数: \n\n" + usage},
      {{"p", " -h"}, "error: 未知参数:  -h\n\n" + usage},
      {{"p", "-key", "k", "stray"}, "error: 未知参数: stray\n\n" + usage},
      {{"p", "-x", "-port"}, "error: 未知参数: -x\n\n" + usage},  // the first error ends the walk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse(c.arguments)), c.expected) << testing::PrintToString(c.arguments);
  }
}

TEST(ParseCommandLine, RejectsArgumentsThatAreNotUtf8ByPosition) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Positions count from the program name as 0, and the first bad argument is reported: with
  // "\x80" at 4 and "\xFF" at 5 the message names 4. The byte strings cover different kinds of
  // invalid UTF-8: "\xC0\xAF" is an overlong form and "\xED\xA0\x80" an encoded surrogate.
  const Case cases[] = {
      {{"p", "-key", "\xFF"}, "error: 参数 2 不是有效的 UTF-8 文本"},
      {{"p", "\xC0\xAF"}, "error: 参数 1 不是有效的 UTF-8 文本"},
      // Checked before the walk, so even a help request after it is refused.
      {{"p", "-h", "\xED\xA0\x80"}, "error: 参数 2 不是有效的 UTF-8 文本"},
      {{"p", "-key", "ok", "-url", "\x80", "\xFF"}, "error: 参数 4 不是有效的 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse(c.arguments)), c.expected) << testing::PrintToString(c.arguments);
  }
  // A program name that is not UTF-8 is only shown in the help, which names it "corvidpaint".
  EXPECT_EQ(describe(parse({"\xFF", "-h"})), "help:\n" + usage_text("corvidpaint"));
}

}  // namespace
}  // namespace corvid
