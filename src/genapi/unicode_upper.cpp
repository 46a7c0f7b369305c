#include "genapi/unicode_upper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace corvid {
namespace {

// A run of lower-case code points and how each maps to upper case. With `every_other`, the
// run alternates upper, lower, upper, lower... starting at `first`, and only the lower ones
// (odd offsets) move, by -1.
struct CaseRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  bool every_other = false;
};

constexpr CaseRange pairs(char32_t first_upper, char32_t last) {
  return {first_upper, last, -1, true};
}
constexpr CaseRange one(char32_t lower, char32_t upper) {
  return {lower, lower, static_cast<std::int32_t>(upper) - static_cast<std::int32_t>(lower)};
}
constexpr CaseRange run(char32_t first, char32_t last, std::int32_t delta) {
  return {first, last, delta};
}

// The mappings to more than one code point (SpecialCasing).
struct FullMapping {
  char32_t lower;
  std::u32string_view upper;
};

// kRanges: the simple upper-case mappings, sorted by code point and not overlapping;
// kFullMappings: the mappings to more than one code point, sorted by code point.
#include "genapi/unicode_upper_tables.inc"

static_assert(std::ranges::is_sorted(kFullMappings, {}, &FullMapping::lower));

char32_t simple_upper(char32_t c) {
  auto it = std::upper_bound(kRanges.begin(), kRanges.end(), c,
                             [](char32_t value, const CaseRange& r) { return value < r.first; });
  if (it == kRanges.begin()) {
    return c;
  }
  const CaseRange& r = *std::prev(it);
  if (c > r.last || (r.every_other && (c - r.first) % 2 == 0)) {
    return c;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text` (no overlongs, no surrogates).
std::optional<Decoded> decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    return Decoded{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{c, length};
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    text.remove_prefix(decoded->length);
    const auto full = std::ranges::lower_bound(kFullMappings, c, {}, &FullMapping::lower);
    if (full != kFullMappings.end() && full->lower == c) {
      for (char32_t u : full->upper) {
        append_utf8(out, u);
      }
    } else {
      append_utf8(out, simple_upper(c));
    }
  }
  return out;
}

}  // namespace corvid
