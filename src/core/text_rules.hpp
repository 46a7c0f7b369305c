#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvid {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space code points from both ends of valid UTF-8 text. The byte-order
// mark (U+FEFF) is not white space and stays.
std::string_view trim_white_space(std::string_view text);

// An optional single "+" followed by one or more ASCII digits and nothing else, fitting the
// type; leading zeros are allowed. Anything else (signs, spaces, overflow) is not a number.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

inline std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned_decimal(text, UINT16_MAX);
  if (!value)
    return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

inline std::optional<std::uint64_t> parse_limit(std::string_view text) {
  return parse_unsigned_decimal(text, UINT64_MAX);
}

}  // namespace corvid
