#pragma once

#include <string>
#include <string_view>

namespace corvid::test {

// The JSON escaping that append_json_string must match, written the slow and obvious way: one
// byte at a time, without the quotation marks. The short escapes where JSON has them, \u00XX
// for the other control characters, every other byte (UTF-8 or not) as it is. Header-only so
// that the fuzz targets, which link no test support, share it.
inline std::string json_escaped_byte_by_byte(std::string_view text) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace corvid::test
