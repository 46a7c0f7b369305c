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

// The simple upper-case mappings of the covered blocks, sorted by code point, not
// overlapping.
constexpr auto kRanges = std::to_array<CaseRange>({
    run(0x0061, 0x007A, -32),   // Basic Latin
    one(0x00B5, 0x039C),        // micro sign
    run(0x00E0, 0x00F6, -32),   // Latin-1
    run(0x00F8, 0x00FE, -32),   //
    one(0x00FF, 0x0178),        //
    pairs(0x0100, 0x012F),      // Latin Extended-A
    one(0x0131, 0x0049),        // dotless i
    pairs(0x0132, 0x0137),      //
    pairs(0x0139, 0x0148),      //
    pairs(0x014A, 0x0177),      //
    pairs(0x0179, 0x017E),      //
    one(0x017F, 0x0053),        // long s
    one(0x0180, 0x0243),        // Latin Extended-B
    one(0x0183, 0x0182),        //
    one(0x0185, 0x0184),        //
    one(0x0188, 0x0187),        //
    one(0x018C, 0x018B),        //
    one(0x0192, 0x0191),        //
    one(0x0195, 0x01F6),        //
    one(0x0199, 0x0198),        //
    one(0x019A, 0x023D),        //
    one(0x019E, 0x0220),        //
    pairs(0x01A0, 0x01A5),      //
    one(0x01A8, 0x01A7),        //
    one(0x01AD, 0x01AC),        //
    one(0x01B0, 0x01AF),        //
    one(0x01B4, 0x01B3),        //
    one(0x01B6, 0x01B5),        //
    one(0x01B9, 0x01B8),        //
    one(0x01BD, 0x01BC),        //
    one(0x01BF, 0x01F7),        //
    run(0x01C5, 0x01C5, -1),    // Dž
    run(0x01C6, 0x01C6, -2),    // dž
    run(0x01C8, 0x01C8, -1),    //
    run(0x01C9, 0x01C9, -2),    //
    run(0x01CB, 0x01CB, -1),    //
    run(0x01CC, 0x01CC, -2),    //
    pairs(0x01CD, 0x01DC),      //
    one(0x01DD, 0x018E),        //
    pairs(0x01DE, 0x01EF),      //
    run(0x01F2, 0x01F2, -1),    //
    run(0x01F3, 0x01F3, -2),    //
    one(0x01F5, 0x01F4),        //
    pairs(0x01F8, 0x021F),      //
    pairs(0x0222, 0x0233),      //
    one(0x023C, 0x023B),        //
    one(0x023F, 0x2C7E),        //
    one(0x0240, 0x2C7F),        //
    one(0x0242, 0x0241),        //
    pairs(0x0246, 0x024F),      //
    one(0x0250, 0x2C6F),        // IPA letters with capitals
    one(0x0251, 0x2C6D),        //
    one(0x0252, 0x2C70),        //
    one(0x0253, 0x0181),        //
    one(0x0254, 0x0186),        //
    one(0x0256, 0x0189),        //
    one(0x0257, 0x018A),        //
    one(0x0259, 0x018F),        //
    one(0x025B, 0x0190),        //
    one(0x0260, 0x0193),        //
    one(0x0263, 0x0194),        //
    one(0x0265, 0xA78D),        //
    one(0x0268, 0x0197),        //
    one(0x0269, 0x0196),        //
    one(0x026F, 0x019C),        //
    one(0x0272, 0x019D),        //
    one(0x0275, 0x019F),        //
    one(0x0280, 0x01A6),        //
    one(0x0283, 0x01A9),        //
    one(0x0288, 0x01AE),        //
    one(0x0289, 0x0244),        //
    one(0x028A, 0x01B1),        //
    one(0x028B, 0x01B2),        //
    one(0x028C, 0x0245),        //
    one(0x0292, 0x01B7),        //
    one(0x0371, 0x0370),        // Greek and Coptic
    one(0x0373, 0x0372),        //
    one(0x0377, 0x0376),        //
    run(0x037B, 0x037D, 0x82),  //
    one(0x03AC, 0x0386),        //
    run(0x03AD, 0x03AF, -37),   //
    run(0x03B1, 0x03C1, -32),   //
    one(0x03C2, 0x03A3),        // final sigma
    run(0x03C3, 0x03CB, -32),   //
    one(0x03CC, 0x038C),        //
    run(0x03CD, 0x03CE, -63),   //
    one(0x03D0, 0x0392),        //
    one(0x03D1, 0x0398),        //
    one(0x03D5, 0x03A6),        //
    one(0x03D6, 0x03A0),        //
    one(0x03D7, 0x03CF),        //
    pairs(0x03D8, 0x03EF),      //
    one(0x03F0, 0x039A),        //
    one(0x03F1, 0x03A1),        //
    one(0x03F2, 0x03F9),        //
    one(0x03F3, 0x037F),        //
    one(0x03F5, 0x0395),        //
    one(0x03F8, 0x03F7),        //
    one(0x03FB, 0x03FA),        //
    run(0x0430, 0x044F, -32),   // Cyrillic
    run(0x0450, 0x045F, -80),   //
    pairs(0x0460, 0x0481),      //
    pairs(0x048A, 0x04BF),      //
    pairs(0x04C1, 0x04CE),      //
    one(0x04CF, 0x04C0),        //
    pairs(0x04D0, 0x052F),      // Cyrillic and Cyrillic Supplement
    run(0x0561, 0x0586, -48),   // Armenian
    run(0x10D0, 0x10FA, 3008),  // Georgian Mkhedruli to Mtavruli
    run(0x10FD, 0x10FF, 3008),  //
    pairs(0x1E00, 0x1E95),      // Latin Extended Additional
    one(0x1E9B, 0x1E60),        //
    pairs(0x1EA0, 0x1EFF),      //
    run(0x1F00, 0x1F07, 8),     // Greek Extended
    run(0x1F10, 0x1F15, 8),     //
    run(0x1F20, 0x1F27, 8),     //
    run(0x1F30, 0x1F37, 8),     //
    run(0x1F40, 0x1F45, 8),     //
    one(0x1F51, 0x1F59),        //
    one(0x1F53, 0x1F5B),        //
    one(0x1F55, 0x1F5D),        //
    one(0x1F57, 0x1F5F),        //
    run(0x1F60, 0x1F67, 8),     //
    run(0x1F70, 0x1F71, 74),    //
    run(0x1F72, 0x1F75, 86),    //
    run(0x1F76, 0x1F77, 100),   //
    run(0x1F78, 0x1F79, 128),   //
    run(0x1F7A, 0x1F7B, 112),   //
    run(0x1F7C, 0x1F7D, 126),   //
    run(0x1FB0, 0x1FB1, 8),     //
    run(0x1FD0, 0x1FD1, 8),     //
    run(0x1FE0, 0x1FE1, 8),     //
    one(0x1FE5, 0x1FEC),        //
    run(0x2170, 0x217F, -16),   // small Roman numerals
    run(0x24D0, 0x24E9, -26),   // circled letters
    run(0xFF41, 0xFF5A, -32),   // fullwidth Latin
});

// The mappings to more than one code point (SpecialCasing) of the covered blocks.
struct FullMapping {
  char32_t lower;
  std::u32string_view upper;
};
constexpr auto kFullMappings = std::to_array<FullMapping>({
    {0x00DF, U"SS"},
    {0x0149, U"\u02BCN"},
    {0x01F0, U"J\u030C"},
    {0x0390, U"\u0399\u0308\u0301"},
    {0x03B0, U"\u03A5\u0308\u0301"},
    {0x0587, U"\u0535\u0552"},
    {0x1E96, U"H\u0331"},
    {0x1E97, U"T\u0308"},
    {0x1E98, U"W\u030A"},
    {0x1E99, U"Y\u030A"},
    {0x1E9A, U"A\u02BE"},
    {0xFB00, U"FF"},
    {0xFB01, U"FI"},
    {0xFB02, U"FL"},
    {0xFB03, U"FFI"},
    {0xFB04, U"FFL"},
    {0xFB05, U"ST"},
    {0xFB06, U"ST"},
    {0xFB13, U"\u0544\u0546"},
    {0xFB14, U"\u0544\u0535"},
    {0xFB15, U"\u0544\u053B"},
    {0xFB16, U"\u054E\u0546"},
    {0xFB17, U"\u0544\u053D"},
});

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
    const auto full = std::find_if(kFullMappings.begin(), kFullMappings.end(),
                                   [c](const FullMapping& m) { return m.lower == c; });
    if (full != kFullMappings.end()) {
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
