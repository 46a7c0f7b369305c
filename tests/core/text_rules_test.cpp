/*
 * Table tests for three text rules: trimming by the Unicode White_Space property, strict UTF-8
 * validation, and unsigned decimal parsing at two widths. The parsers report a refusal as an empty
 * optional, which keeps the valid number 0 apart from text that is no number.
 */
#include "core/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvid {
namespace {

TEST(TrimWhiteSpace, RemovesEveryUnicodeWhiteSpaceCodePointAtBothEnds) {
  // The whole White_Space property, as UTF-8.
  const char* const white_space[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* space : white_space) {
    // One space in front and two behind, so trimming has to repeat until it meets something else,
    // while the plain space inside "a b" must survive.
    const std::string text = std::string(space) + "a b" + space + space;
    EXPECT_EQ(trim_white_space(text), "a b")
        << "code point bytes: " << testing::PrintToString(space);
  }
}

TEST(TrimWhiteSpace, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // A multi-byte space has to go as a whole: U+00A0 is C2 A0, and removing only its last byte
  // would leave a broken C2 behind.
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\uFEFFkey", "\uFEFFkey"},          // the byte-order mark is not white space
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // nor is the zero-width space
      {"\u180Ex", "\u180Ex"},              // nor the Mongolian vowel separator
      {"中文\u3000", "中文"},
      {"a\u00A0", "a"},
      {" x = y ", "x = y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsMalformedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The range of the second byte depends on the first. After F4 it may reach 8F, so F4 8F BF BF
  // passes as U+10FFFF, while F4 90 80 80 would be U+110000. After E0 it starts at A0, which rules
  // out overlong forms.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"配置.env", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"\x80", false},              // a lone continuation byte
      {"\xC3", false},              // truncated
      {"\xE4\xB8", false},          // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x80\x80\xAF", false},  // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xE4\xB8x", false},  // continuation replaced by ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(ParseUnsignedDecimal, FollowsTheUnsignedDecimalRule) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> port;   // 16 bits
    std::optional<std::uint64_t> limit;  // 64 bits
  };
  // The columns differ only for values above 65535 that still fit 64 bits. 18446744073709551615 is
  // 2^64 - 1, so the next number must be refused and not wrap to 0.
  const Case cases[] = {
      {"0", 0, 0},
      {"80", 80, 80},
      {"+80", 80, 80},
      {"0080", 80, 80},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {"80 ", std::nullopt, std::nullopt},
      {"8 0", std::nullopt, std::nullopt},
      {"8a0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\uFF18\uFF10", std::nullopt, std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    const auto port = parse_port(c.text);
    // Converts the port to the column's type; an empty result stays empty.
    EXPECT_EQ(port ? std::optional<std::uint64_t>(*port) : std::nullopt, c.port) << c.text;
    EXPECT_EQ(parse_limit(c.text), c.limit) << c.text;
  }
}

}  // namespace
}  // namespace corvid
