#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "genapi/generation_client.hpp"

namespace corvid {
namespace {

TEST(RequestBody, TextRequestIsExactCompactJsonInNameOrder) {
  EXPECT_EQ(
      build_request_body({.prompt = "a \"red\" fox\n", .resolution = "4k", .aspect_ratio = "16:9"}),
      R"({"contents":[{"parts":[{"text":"a \"red\" fox\n"}],"role":"user"}],)"
      R"("generationConfig":{"imageConfig":{"aspectRatio":"16:9","imageSize":"4K"},)"
      R"("responseModalities":["TEXT","IMAGE"]}})");
}

TEST(RequestBody, AspectRatioOnlyWhenTheServiceKnowsItAndExactlyAsStored) {
  const auto image_config = [](std::optional<std::string_view> aspect) {
    const auto body =
        build_request_body({.prompt = "", .resolution = "2k", .aspect_ratio = aspect});
    return boost::json::serialize(
        boost::json::parse(body).at("generationConfig").at("imageConfig"));
  };
  EXPECT_EQ(image_config(std::nullopt), R"({"imageSize":"2K"})");
  // The service knows no "auto" (nor an empty ratio): it chooses when none is sent.
  EXPECT_EQ(image_config(""), R"({"imageSize":"2K"})");
  EXPECT_EQ(image_config("auto"), R"({"imageSize":"2K"})");
  EXPECT_EQ(image_config("21:9"), R"({"aspectRatio":"21:9","imageSize":"2K"})");
  EXPECT_EQ(image_config("Auto"), R"({"aspectRatio":"Auto","imageSize":"2K"})");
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

}  // namespace
}  // namespace corvid
