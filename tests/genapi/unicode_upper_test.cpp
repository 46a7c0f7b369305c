// Upper-casing of the resolution: the full Unicode mappings, and that the request body uses them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "genapi/generation_client.hpp"
#include "genapi/unicode_upper.hpp"

namespace corvid {
namespace {

struct UpperCase {
  std::string_view name;
  std::string_view text;
  std::string_view upper;
};

// Expected values are the full (SpecialCasing) upper-case mappings of the Unicode database.
TEST(UpperCasing, FollowsTheFullUnicodeMappingsOfEveryCasedScript) {
  const UpperCase cases[] = {
      {"resolution", "2k", "2K"},
      {"sharp s", "\u00DF", "SS"},
      {"IPA script g", "\u0261", "\uA7AC"},
      {"IPA small capital i", "\u026A", "\uA7AE"},
      {"combining ypogegrammeni", "\u0345", "\u0399"},
      {"Cherokee small letter", "\uAB70", "\u13A0"},
      {"Cherokee small ye", "\u13F8", "\u13F0"},
      {"Cyrillic rounded ve", "\u1C80", "\u0412"},
      {"Greek upsilon with psili", "\u1F50", "\u03A5\u0313"},
      {"Greek alpha with psili and ypogegrammeni", "\u1F80", "\u1F08\u0399"},
      {"Greek alpha with ypogegrammeni", "\u1FB3", "\u0391\u0399"},
      {"Greek prosgegrammeni", "\u1FBE", "\u0399"},
      {"Greek omega with perispomeni and ypogegrammeni", "\u1FF7", "\u03A9\u0342\u0399"},
      {"turned small f", "\u214E", "\u2132"},
      {"Glagolitic", "\u2C30", "\u2C00"},
      {"Latin Extended-C", "\u2C61", "\u2C60"},
      {"Coptic", "\u2C81", "\u2C80"},
      {"Georgian Nuskhuri", "\u2D00", "\u10A0"},
      {"Cyrillic Extended-B", "\uA641", "\uA640"},
      {"Latin Extended-D", "\uA723", "\uA722"},
      {"Latin small chi", "\uAB53", "\uA7B3"},
      {"Deseret", "\U00010428", "\U00010400"},
      {"Osage", "\U000104D8", "\U000104B0"},
      {"Old Hungarian", "\U00010CC0", "\U00010C80"},
      {"Warang Citi", "\U000118C0", "\U000118A0"},
      {"Medefaidrin", "\U00016E60", "\U00016E40"},
      {"Adlam", "\U0001E922", "\U0001E900"},
      {"mixed", "4k \u0261\u1FB3x", "4K \uA7AC\u0391\u0399X"},
      {"uncased", "\u4E2D\u6587 16:9", "\u4E2D\u6587 16:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_unicode(c.text), c.upper) << c.name;
  }
}

TEST(UnicodeUpper, FullMappings) {
  const std::pair<std::string, std::string> cases[] = {
      {"2k", "2K"},
      {"4K", "4K"},
      {"", ""},
      {"straße", "STRASSE"},
      {"ÿàé÷", "ŸÀÉ÷"},
      {"ǆ ǅ ĳ ı ſ", "Ǆ Ǆ Ĳ I S"},
      {"σας άέώ ΐ", "ΣΑΣ ΆΈΏ \u0399\u0308\u0301"},
      {"ёжик ѣ ӏ", "ЁЖИК Ѣ Ӏ"},
      {"ﬁﬄ", "FIFFL"},
      {"ａｂｃ", "ＡＢＣ"},
      {"四k", "四K"},
      {"\xff"
       "k\xc3",
       "\xff"
       "K\xc3"},                   // bytes that are not UTF-8 stay as they are
      {"\xc0\xabk", "\xc0\xabK"},  // an overlong form is not decoded
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_upper_unicode(input), expected) << input;
  }
}

TEST(UpperCasing, ReachesTheRequestBody) {
  EXPECT_NE(
      build_request_body({.prompt = "p", .resolution = "\u1FB3k"}).find(R"("imageSize":"ΑΙK")"),
      std::string::npos);
}

}  // namespace
}  // namespace corvid
