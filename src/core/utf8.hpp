#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // in bytes
};

// One well-formed UTF-8 sequence at the start of `text` (no overlong forms, no surrogates,
// nothing above U+10FFFF); nullopt for an empty text or one that does not start with one.
std::optional<Decoded> decode(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t c);

// The Unicode White_Space property: 25 code points.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace corvid::utf8
