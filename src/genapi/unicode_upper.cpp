#include "genapi/unicode_upper.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/utf8.hpp"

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

}  // namespace

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = utf8::decode(text);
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
        utf8::append(out, u);
      }
    } else {
      utf8::append(out, simple_upper(c));
    }
  }
  return out;
}

}  // namespace corvid
