#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "genapi/generation_client.hpp"
#include "genapi/http_status_text.hpp"
#include "genapi/unicode_upper.hpp"

namespace corvid {
namespace {

TEST(RequestBody, TextRequestIsExactCompactJsonInNameOrder) {
  EXPECT_EQ(
      build_request_body({.prompt = "a \"red\" fox\n", .resolution = "4k", .aspect_ratio = "16:9"}),
      R"({"contents":[{"parts":[{"text":"a \"red\" fox\n"}],"role":"user"}],)"
      R"("generationConfig":{"imageConfig":{"aspectRatio":"16:9","imageSize":"4K"},)"
      R"("responseModalities":["TEXT","IMAGE"]}})");
}

TEST(RequestBody, AspectRatioOnlyWhenPresentAndExactlyAsStored) {
  const auto image_config = [](std::optional<std::string_view> aspect) {
    const auto body =
        build_request_body({.prompt = "", .resolution = "2k", .aspect_ratio = aspect});
    return boost::json::serialize(
        boost::json::parse(body).at("generationConfig").at("imageConfig"));
  };
  EXPECT_EQ(image_config(std::nullopt), R"({"imageSize":"2K"})");
  EXPECT_EQ(image_config(""), R"({"aspectRatio":"","imageSize":"2K"})");
  EXPECT_EQ(image_config("auto"), R"({"aspectRatio":"auto","imageSize":"2K"})");
}

TEST(RequestBody, ReferencesAreTheFirstFourteenAsJpegData) {
  std::vector<std::string> refs;
  refs.push_back("data:image/png;base64,iVBORw0KGgo=");  // the declared type is not looked at
  refs.push_back("no-comma-at-all");
  refs.push_back("data:image/jpeg;base64,a,b");  // only the first comma separates
  for (int i = 3; i < 16; ++i) {
    refs.push_back("data:image/webp;base64,ref" + std::to_string(i));
  }
  const auto body = build_request_body({.prompt = "edit", .resolution = "1k", .references = refs});
  const auto parsed = boost::json::parse(body);
  const auto& parts = parsed.at("contents").at(0).at("parts").as_array();
  ASSERT_EQ(parts.size(), 15u);  // the prompt and 14 images
  EXPECT_EQ(boost::json::serialize(parts.at(0)), R"({"text":"edit"})");
  EXPECT_EQ(boost::json::serialize(parts.at(1)),
            R"({"inline_data":{"data":"iVBORw0KGgo=","mime_type":"image/jpeg"}})");
  EXPECT_EQ(parts.at(2).at("inline_data").at("data"), "no-comma-at-all");
  EXPECT_EQ(parts.at(3).at("inline_data").at("data"), "a,b");
  EXPECT_EQ(parts.at(14).at("inline_data").at("data"), "ref13");
  EXPECT_EQ(body.find("ref14"), std::string::npos);
  EXPECT_EQ(body.find("ref15"), std::string::npos);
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

TEST(ReasonPhrase, RegisteredCodesOnly) {
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(413), "Content Too Large");
  EXPECT_EQ(http_reason_phrase(511), "Network Authentication Required");
  for (long unassigned : {0L, 99L, 306L, 418L, 499L, 599L, 1000L}) {
    EXPECT_EQ(http_reason_phrase(unassigned), std::nullopt) << unassigned;
  }
}

}  // namespace
}  // namespace corvid
