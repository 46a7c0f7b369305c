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
#include "support/json_escape_reference.hpp"

namespace {

constexpr std::size_t kLongRun = (std::size_t{1} << 20) + 64;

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
  const std::string expected_tail = corvid::test::json_escaped_byte_by_byte(rest) + '"';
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
