#include "genapi/json_text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvid {
namespace {

constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

std::size_t find_escape_bytewise(const char* data, std::size_t from, std::size_t size) {
  while (from < size && !needs_escape(static_cast<unsigned char>(data[from]))) {
    ++from;
  }
  return from;
}

// Offset of the first byte at or after `from` that must be escaped, or `size`. Images are
// megabytes of Base64 with nothing to escape, so the scan looks at whole blocks and only
// drops to single bytes inside a block that holds a hit.
std::size_t find_escape(const char* data, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const auto hits = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // SSE2 compares only signed bytes; min against 0x1f is the unsigned "c <= 0x1f".
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
  };
  while (from + 32 <= size) {
    const __m128i found = _mm_or_si128(hits(data + from), hits(data + from + 16));
    if (_mm_movemask_epi8(found) != 0) {
      return find_escape_bytewise(data, from, size);
    }
    from += 32;
  }
  while (from + 16 <= size) {
    if (_mm_movemask_epi8(hits(data + from)) != 0) {
      return find_escape_bytewise(data, from, size);
    }
    from += 16;
  }
#else
  // Eight bytes at a time: a lane is flagged when it is below 0x20 or equals '"' or '\\'.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (from + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + from, sizeof word);
    const std::uint64_t found = has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) |
                                ((word - ones * 0x20) & ~word & highs);
    if (found != 0) {
      return find_escape_bytewise(data, from, size);
    }
    from += 8;
  }
#endif
  return find_escape_bytewise(data, from, size);
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = find_escape(data, pos, size);
    out.append(data + pos, next - pos);
    if (next == size) {
      break;
    }
    append_escape(out, static_cast<unsigned char>(data[next]));
    pos = next + 1;
  }
  out.push_back('"');
}

}  // namespace corvid
