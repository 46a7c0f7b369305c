/*
 * Checks base64_encode and base64_decode against fixed vectors, against each other on growing
 * inputs, and on malformed texts. Decoding yields either the bytes or an error text, so
 * has_value() is asserted before either is read. The rejected texts describe a strict decoder: no
 * line breaks or spaces, no URL-safe alphabet, padding only at the end and unused low bits zero.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvid {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, DecodesValidTextsAndEncodesThemBack) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // RFC 4648's test vectors cover no padding, one and two padding characters.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"AAAA", std::string_view("\0\0\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.bytes));
    EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.text);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 300; ++length) {
    const std::string text = base64_encode(bytes);
    // Four characters for each started group of three bytes: 0 bytes give 0, 1 gives 3 / 3 * 4 =
    // 4, and 4 give 6 / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(*decoded, bytes);
    // Appending after the checks keeps bytes.size() equal to length in each round, and the empty
    // input is covered first.
    bytes.push_back(static_cast<std::uint8_t>(length < 256 ? length : random()));
  }
}

TEST(Base64, RejectsMalformedTextNamingTheFaultAndItsPosition) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> error_parts;
  };
  // Offsets count bytes from 0. In "Zh==" the h stands for 33, binary 100001; its low four bits
  // belong to no byte and must be zero, hence the fault at offset 1.
  const Case cases[] = {
      {"Zm9v\nYmFy", {"偏移 4", "换行符"}},
      {"Zm9v\r\nYmFy", {"偏移 4", "回车符"}},
      {"Zm9vYmFy\n", {"偏移 8", "换行符"}},
      {"Zm9v YmFy", {"偏移 4", "空格"}},
      {"Zm9v\tYmFy", {"偏移 4", "制表符"}},
      {" Zm9v", {"偏移 0", "空格"}},
      {"Zm-_", {"偏移 2", "\"-\""}},
      {"Zm9v\xC3\xA9", {"偏移 4", "0xC3"}},
      {std::string_view("Zm\0v", 4), {"偏移 2", "0x00"}},
      {"Zg==Zm9v", {"偏移 2", "填充符"}},
      {"Zg", {"长度 2"}},
      {"Zm9", {"长度 3"}},
      {"Zg=", {"长度 3"}},
      {"Zm9vY", {"长度 5"}},
      {"Zg===", {"长度 5"}},
      {"Z===", {"偏移 1", "填充符过多"}},
      {"====", {"偏移 0", "填充符过多"}},
      {"Zm9vZ===", {"偏移 5", "填充符过多"}},
      {"Zh==", {"偏移 1", "\"h\"", "非零的多余位"}},
      {"Zm9=", {"偏移 2", "\"9\"", "非零的多余位"}},
      {"Zm9vYmF=", {"偏移 6", "\"F\"", "非零的多余位"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    for (const std::string_view part : c.error_parts) {
      EXPECT_NE(decoded.error().find(part), std::string::npos) << decoded.error();
    }
  }
}

}  // namespace
}  // namespace corvid
