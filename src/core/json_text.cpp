#include "core/json_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

// Copies `text` to `dest` up to the first byte that must be escaped and returns how many
// bytes were copied. On the path of a Base64 image (nothing to escape) each byte is read
// once and written once, like a memcpy, instead of a scan followed by a copy.
std::size_t copy_until_escape_sse2(char* dest, const char* data, std::size_t size) {
  std::size_t from = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const auto hits = [&](__m128i bytes) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
  };
  // 64 bytes a step and one branch on all of them; the exact position is looked for only
  // in the step that holds a hit.
  const auto copy_block = [&](std::size_t at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + at), bytes);
    return bytes;
  };
  const auto mask_of = [](__m128i found) {
    return static_cast<unsigned>(_mm_movemask_epi8(found));
  };
  while (from + 64 <= size) {
    const __m128i hits0 = hits(copy_block(from));
    const __m128i hits1 = hits(copy_block(from + 16));
    const __m128i hits2 = hits(copy_block(from + 32));
    const __m128i hits3 = hits(copy_block(from + 48));
    if (mask_of(_mm_or_si128(_mm_or_si128(hits0, hits1), _mm_or_si128(hits2, hits3))) != 0) {
      const std::uint64_t mask = mask_of(hits0) | (std::uint64_t{mask_of(hits1)} << 16) |
                                 (std::uint64_t{mask_of(hits2)} << 32) |
                                 (std::uint64_t{mask_of(hits3)} << 48);
      return from + static_cast<std::size_t>(std::countr_zero(mask));
    }
    from += 64;
  }
#endif
  const std::size_t end = find_escape(data, from, size);
  std::memcpy(dest + from, data + from, end - from);
  return end;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVID_HAS_AVX2_PATH 1
constexpr std::size_t streaming_threshold = std::size_t{1} << 20;

// The same with 32-byte registers, for processors that have AVX2 (chosen at run time, the
// build targets plain x86-64): the copy of a large image then runs at memcpy speed.
__attribute__((target("avx2"))) std::size_t copy_until_escape_avx2(char* dest, const char* data,
                                                                   std::size_t size) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x1f);
  const auto hits = [&](__m256i bytes) __attribute__((target("avx2"))) {
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, last_control), bytes);
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)),
        control);
  };
  const auto copy_block = [&](std::size_t at) __attribute__((target("avx2"))) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + at), bytes);
    return hits(bytes);
  };
  const auto first_hit = [](__m256i low, __m256i high) __attribute__((target("avx2"))) {
    const std::uint64_t mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
        (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32);
    return static_cast<std::size_t>(std::countr_zero(mask));
  };
  std::size_t from = 0;
  if (size >= streaming_threshold) {
    // Megabytes that will not be read again soon: write them past the cache, without first
    // reading the destination lines, as memcpy does for copies of this size. The first block
    // is stored normally up to the point where the destination is 32-byte aligned.
    const __m256i first = copy_block(0);
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(first))) {
      return static_cast<std::size_t>(std::countr_zero(mask));
    }
    from = 32 - reinterpret_cast<std::uintptr_t>(dest) % 32;
    while (from + 64 <= size) {
      const __m256i low_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
      const __m256i high_bytes =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from + 32));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dest + from), low_bytes);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dest + from + 32), high_bytes);
      const __m256i low = hits(low_bytes);
      const __m256i high = hits(high_bytes);
      if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
        _mm_sfence();
        return from + first_hit(low, high);
      }
      from += 64;
    }
    // Streaming stores are weakly ordered; the text is handed to other threads afterwards.
    _mm_sfence();
  }
  while (from + 64 <= size) {
    const __m256i low = copy_block(from);
    const __m256i high = copy_block(from + 32);
    if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
      return from + first_hit(low, high);
    }
    from += 64;
  }
  return from + copy_until_escape_sse2(dest + from, data + from, size - from);
}
#endif

std::size_t copy_until_escape(char* dest, const char* data, std::size_t size) {
#if defined(CORVID_HAS_AVX2_PATH)
  if (__builtin_cpu_supports("avx2")) {
    return copy_until_escape_avx2(dest, data, size);
  }
#endif
  return copy_until_escape_sse2(dest, data, size);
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
  const char* data = text.data();
  const std::size_t size = text.size();
  const std::size_t start = out.size();
  // First as if nothing needed an escape: room for the text and both quotation marks,
  // written without zero-filling first; cut back after the first byte to escape.
  std::size_t pos = 0;
  out.resize_and_overwrite(start + size + 2, [&](char* buffer, std::size_t) {
    buffer[start] = '"';
    pos = copy_until_escape(buffer + start + 1, data, size);
    if (pos == size) {
      buffer[start + 1 + size] = '"';
      return start + size + 2;
    }
    return start + 1 + pos;
  });
  if (pos == size) {
    return;
  }
  while (true) {
    append_escape(out, static_cast<unsigned char>(data[pos]));
    ++pos;
    const std::size_t next = find_escape(data, pos, size);
    out.append(data + pos, next - pos);
    if (next == size) {
      break;
    }
    pos = next;
  }
  out.push_back('"');
}

}  // namespace corvid
