/*
 * Checks that recognize_image_format tells a file's format from its leading bytes alone. A table
 * pairs byte strings with the expected format, and one loop sends each through the recognize
 * helper and compares. Beside ordinary signatures it holds near misses, such as a RIFF container
 * of sound and prefixes cut too short, which must come back as unknown.
 */
#include "image/image_format.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

using namespace std::string_view_literals;

// Views the text as uint8_t without copying it, so the span is good only while the caller's bytes
// live.
ImageFormat recognize(std::string_view leading_bytes) {
  return recognize_image_format(
      std::span(reinterpret_cast<const std::uint8_t*>(leading_bytes.data()), leading_bytes.size()));
}

TEST(ImageFormat, RecognisesTheCommonFormatsByTheirLeadingBytes) {
  struct Case {
    std::string_view bytes;
    ImageFormat format;
  };
  // The sv suffix keeps the literal's full length, where a plain char pointer would end at the
  // first \0. The ftyp entries are split in two because a hex escape swallows every hex digit
  // after it: in "\x1Cftyp" the f would join the escape.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, ImageFormat::jpeg},
      {"\xFF\xD8\xFF\xDB"sv, ImageFormat::jpeg},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, ImageFormat::png},
      {"GIF87a"sv, ImageFormat::gif},
      {"GIF89a\x01\0"sv, ImageFormat::gif},
      {"RIFF\x24\0\0\0WEBPVP8 "sv, ImageFormat::webp},
      {"RIFF\x24\0\0\0WAVEfmt "sv, ImageFormat::unknown},
      {"BM\x36\0\0\0"sv, ImageFormat::bmp},
      {"II*\0\x08\0\0\0"sv, ImageFormat::tiff},
      {"MM\0*\0\0\0\x08"sv, ImageFormat::tiff},
      {"\0\0\1\0\1\0"sv, ImageFormat::ico},
      {"\0\0\0\x1C"
       "ftypavif\0\0\0\0avifmif1"sv,
       ImageFormat::avif},
      {"\0\0\0\x1C"
       "ftypmif1\0\0\0\0mif1avif"sv,
       ImageFormat::avif},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"sv,
       ImageFormat::heif},
      {"\0\0\0\x18"
       "ftypmif1\0\0\0\0mif1heic"sv,
       ImageFormat::heif},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isomiso2"sv,
       ImageFormat::unknown},  // a video
      {"\xFF\x0A\xFA"sv, ImageFormat::jpeg_xl},
      {"\0\0\0\x0CJXL \r\n\x87\n"sv, ImageFormat::jpeg_xl},
      {"\0\0\0\x0CjP  \r\n\x87\n"sv, ImageFormat::jpeg_2000},
      {"8BPS\0\1"sv, ImageFormat::psd},
      {"qoif"sv, ImageFormat::qoi},
      {"\x76\x2F\x31\x01"sv, ImageFormat::openexr},
      {"DDS \x7C\0\0\0"sv, ImageFormat::dds},
      {"#?RADIANCE\n"sv, ImageFormat::radiance_hdr},
      {"\xFF\xD8"sv, ImageFormat::unknown},  // too short to tell
      {"RIFF"sv, ImageFormat::unknown},
      {""sv, ImageFormat::unknown},
      {"<svg xmlns="sv, ImageFormat::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(recognize(c.bytes), c.format) << image_format_name(recognize(c.bytes));
  }
}

}  // namespace
}  // namespace corvid
