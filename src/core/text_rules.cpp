/*
 * Checks and trims UTF-8 text and parses decimal numbers, without allocating. is_valid_utf8()
 * tests the shape of a sequence before decode_at() computes its value, while trim_white_space()
 * decodes at once and so relies on valid input. The number parser works on single bytes and needs
 * no decoding.
 */
#include "core/text_rules.hpp"

#include "core/utf8.hpp"

namespace corvid {

namespace {

constexpr bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

using utf8::is_white_space;

// Decodes the code point starting at `text[pos]` of valid UTF-8 and its length in bytes.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is decoded from the bytes left, so nothing past the
  // end is read.
  if (pos + length > text.size())
    length = text.size() - pos;
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. C3
  // A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {value, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    } else {
      return false;  // a continuation byte, C0/C1 (always overlong) or F5..FF
    }
    if (i + length > text.size())
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      if (!is_continuation(static_cast<unsigned char>(text[i + k])))
        return false;
    }
    const char32_t c = decode_at(text, i).code_point;
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below the minimum 0x800,
    // and F4 90 80 80 to 0x110000.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded first = decode_at(text, 0);
    if (!is_white_space(first.code_point))
      break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Backs up to the lead byte so that a whole character is tested and removed: for a final E3 80
    // 80 (U+3000), start moves back two bytes.
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    if (!is_white_space(decode_at(text, start).code_point))
      break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is rejected too.
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes max. With max 65535 and value 6553, digit 5
    // passes (65530 / 10 = 6553) and digit 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace corvid
