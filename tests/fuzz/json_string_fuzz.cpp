// Writing a text as a JSON string (every server message, megabytes of image data at a time):
// the vectorised copy must give exactly what a byte-by-byte escaper gives, for any bytes, at
// any alignment of the output, and for megabyte texts on the streaming-store path too. The
// first input byte picks the shape: bit 0 a megabyte run of plain text before the rest, the
// other bits the length of text already in the output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace {

constexpr std::size_t kLongRun = (std::size_t{1} << 20) + 64;

// The escaped text without its quotation marks, one byte at a time.
std::string reference_escape(std::string_view text) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const bool long_run = (data[0] & 1) != 0;
  const std::string prefix(static_cast<std::size_t>(data[0] >> 1) % 64, '{');
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The plain run needs no reference: it must come out unchanged.
  std::string long_text;
  std::string_view text = rest;  // ends where the fuzzer's buffer ends: over-reads show
  if (long_run) {
    long_text.assign(kLongRun, 'A');
    long_text.append(rest);
    text = long_text;
  }
  std::string out = prefix;
  corvid::append_json_string(out, text);

  std::string_view written = out;
  const std::string expected_tail = reference_escape(rest) + '"';
  const bool same =
      written.starts_with(prefix) && written.substr(prefix.size()).starts_with('"') &&
      written.ends_with(expected_tail) &&
      written.size() == prefix.size() + 1 + (text.size() - rest.size()) + expected_tail.size() &&
      written.substr(prefix.size() + 1, text.size() - rest.size()) ==
          std::string_view(text).substr(0, text.size() - rest.size());
  if (!same) {
    std::fprintf(stderr, "json_string fuzz: the escaped text differs from the reference\n");
    std::abort();
  }
  return 0;
}
