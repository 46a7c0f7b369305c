// The limits the page works within are the server's own: each constant of the page's limits
// module (web/src/logic/limits.ts, read from the source tree) equals the server's constant.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/task.hpp"
#include "genapi/generation_request.hpp"
#include "protocol/server_message.hpp"
#include "web/web_session.hpp"

namespace corvid {
namespace {

// The result is a view into `text`, which must outlive it. Taking off '\r' lets a source with CRLF
// line ends read the same.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // A blank text has no first character to start from, and `substr` would throw when given npos.
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One factor of a product: digits, with the numeric separator `_` allowed between them.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // An empty text is refused too, which catches a missing factor, as in `2 *` or `* 2`.
  if (text.empty() || text.front() == '_' || text.back() == '_')
    return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c == '_')
      continue;
    // The bound is checked before multiplying and leaves room for any digit: a number up to (max -
    // 9) / 10 gives at most max when multiplied by 10 with 9 added, so the sum cannot wrap around.
    if (c < '0' || c > '9' || number > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
      return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// The value of the line `export const NAME = EXPRESSION` of `source`, where EXPRESSION is a
// whole number or a product of them (`64 * 1024 * 1024`); otherwise why it cannot be read.
std::expected<std::uint64_t, std::string> page_constant(std::string_view source,
                                                        std::string_view name) {
  // The " =" at the end keeps LIMIT from matching the line of LIMIT_MORE.
  const std::string head = "export const " + std::string(name) + " =";
  std::optional<std::string_view> expression;
  std::size_t at = 0;
  // Goes on to the end of the source after a match, because a second definition must be reported
  // and not ignored.
  while (at < source.size()) {
    std::size_t end = source.find('\n', at);
    // The last line may lack a newline; it then ends with the source, and the step past `end`
    // stops the loop.
    if (end == std::string_view::npos)
      end = source.size();
    const std::string_view line = trimmed(source.substr(at, end - at));
    if (line.starts_with(head)) {
      if (expression)
        return std::unexpected("defines " + std::string(name) + " twice");
      expression = line.substr(head.size());
    }
    at = end + 1;
  }
  if (!expression)
    return std::unexpected("has no line `" + head + " ...`");
  std::uint64_t value = 1;
  std::string_view rest = *expression;
  for (;;) {
    const std::size_t star = rest.find('*');
    const auto factor = whole_number(trimmed(rest.substr(0, star)));
    // Dividing the maximum by the factor finds an overflow before it happens: for 4294967296 *
    // 4294967296 the quotient is 4294967295, less than the value so far, so the product is
    // refused. A factor of 0 is let through first, as it cannot be divided by.
    if (!factor || (*factor != 0 && value > std::numeric_limits<std::uint64_t>::max() / *factor))
      return std::unexpected("gives " + std::string(name) + " as `" +
                             std::string(trimmed(*expression)) +
                             "`, not a whole number or a product of whole numbers");
    value *= *factor;
    if (star == std::string_view::npos)
      return value;
    // A star at the very end leaves an empty rest, which the next round refuses as a factor.
    rest = rest.substr(star + 1);
  }
}

// What the reader made of a source: the value, or "error: " and why.
std::string read_as_text(std::string_view source) {
  // Turning both outcomes into one string lets a single table hold the readable sources and the
  // faulty ones.
  const auto value = page_constant(source, "LIMIT");
  return value ? std::to_string(*value) : "error: " + value.error();
}

TEST(PageLimits, TheReaderTakesNumbersAndProductsAndSaysWhatIsWrong) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"export const LIMIT = 60\n", "60"},
      {"/** a comment */\n  export const LIMIT = 64 * 1024 * 1024\n", "67108864"},
      {"export const LIMIT = 65_536", "65536"},
      {"export const LIMIT_MORE = 5\nexport const LIMIT = 7\n", "7"},
      {"export const OTHER = 60\n", "error: has no line `export const LIMIT = ...`"},
      {"export const LIMIT = 1\nexport const LIMIT = 2\n", "error: defines LIMIT twice"},
      {"export const LIMIT = 60 + 1\n",
       "error: gives LIMIT as `60 + 1`, not a whole number or a product of whole numbers"},
      {"export const LIMIT = OTHER * 2\n",
       "error: gives LIMIT as `OTHER * 2`, not a whole number or a product of whole numbers"},
      {"export const LIMIT = 99999999999999999999\n",
       "error: gives LIMIT as `99999999999999999999`, not a whole number or a product of whole "
       "numbers"},
      {"export const LIMIT = 4294967296 * 4294967296\n",
       "error: gives LIMIT as `4294967296 * 4294967296`, not a whole number or a product of whole "
       "numbers"},
  };
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(read_as_text(source), expected) << source;
}

TEST(PageLimits, EveryConstantOfThePageEqualsTheServers) {
  // CORVID_PAGE_LIMITS is a macro holding the path of the page's module, so the test reads the
  // source itself and not a copy of its numbers.
  std::ifstream file(CORVID_PAGE_LIMITS);
  ASSERT_TRUE(file) << "cannot read " << CORVID_PAGE_LIMITS;
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();

  struct Limit {
    std::string_view page_name;
    std::uint64_t server_value;
    std::string_view server_name;
  };
  // Only constants with a row here are compared. The server's name is kept as text for the failure
  // message.
  const Limit limits[] = {
      {"PAGE_SIZE", kTaskPageSize, "kTaskPageSize"},
      {"MAX_REF_IMAGES", kMaxReferenceImages, "kMaxReferenceImages"},
      {"MAX_MESSAGE_BYTES", WebSession::kMessageLimit, "WebSession::kMessageLimit"},
      {"MAX_PROMPT_BYTES", kMaxPromptBytes, "kMaxPromptBytes"},
  };
  for (const Limit& limit : limits) {
    const auto page_value = page_constant(source, limit.page_name);
    if (!page_value) {
      // The reader's error is worded to follow the file's path, as in "<path> defines PAGE_SIZE
      // twice". Going on with the next row reports all differences in one run.
      ADD_FAILURE() << CORVID_PAGE_LIMITS << ' ' << page_value.error();
      continue;
    }
    EXPECT_EQ(*page_value, limit.server_value)
        << limit.page_name << " in " << CORVID_PAGE_LIMITS << " is " << *page_value
        << ", the server's " << limit.server_name << " is " << limit.server_value;
  }
}

}  // namespace
}  // namespace corvid
