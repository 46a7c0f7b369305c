#include "image/image_conversion.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/base64.hpp"

namespace corvid {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  Bytes values;
  bool operator==(const Pixels&) const = default;
};

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDeleter>;

// A test pattern with gradients, edges and noise, so that compression artefacts and any
// rounding of the converter would show.
Bytes pattern(int width, int height, int channels) {
  Bytes values(static_cast<std::size_t>(width) * height * channels);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        noise = noise * 1664525 + 1013904223;
        const int edge = ((x / 5 + y / 7) % 2) * 90;
        values[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>((x * 9 + y * 5 * (c + 1) + edge + (noise >> 29)) & 0xFF);
      }
    }
  }
  return values;
}

Bytes encode_jpeg(const Bytes& values, int width, int height, int pixel_format, int subsampling) {
  TurboJpegHandle handle(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int result = tjCompress2(handle.get(), values.data(), width, 0, height, pixel_format, &jpeg,
                                 &size, subsampling, 90, 0);
  EXPECT_EQ(result, 0) << tjGetErrorStr2(handle.get());
  Bytes file(jpeg, jpeg + size);
  tjFree(jpeg);
  return file;
}

Pixels decode_jpeg_with_turbojpeg(const Bytes& jpeg, int pixel_format) {
  TurboJpegHandle handle(tjInitDecompress());
  Pixels pixels;
  int subsampling = 0;
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &pixels.width,
                                &pixels.height, &subsampling, &colorspace),
            0);
  pixels.channels = tjPixelSize[pixel_format];
  pixels.values.resize(static_cast<std::size_t>(pixels.width) * pixels.height * pixels.channels);
  EXPECT_EQ(tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), pixels.values.data(),
                          pixels.width, 0, pixels.height, pixel_format, TJFLAG_ACCURATEDCT),
            0)
      << tjGetErrorStr2(handle.get());
  return pixels;
}

Pixels decode_webp_with_libwebp(const Bytes& webp, bool with_alpha) {
  Pixels pixels;
  pixels.channels = with_alpha ? 4 : 3;
  std::uint8_t* decoded =
      with_alpha ? WebPDecodeRGBA(webp.data(), webp.size(), &pixels.width, &pixels.height)
                 : WebPDecodeRGB(webp.data(), webp.size(), &pixels.width, &pixels.height);
  EXPECT_NE(decoded, nullptr);
  if (decoded != nullptr) {
    pixels.values.assign(decoded, decoded + static_cast<std::size_t>(pixels.width) * pixels.height *
                                                pixels.channels);
    WebPFree(decoded);
  }
  return pixels;
}

Bytes bytes_from_webp_writer(std::uint8_t* data, std::size_t size) {
  Bytes file(data, data + size);
  WebPFree(data);
  return file;
}

std::uint32_t little_endian_32(const Bytes& bytes, std::size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (std::uint32_t{bytes[offset + 3]} << 24);
}

// Converts and checks the result is a lossless WebP file with nothing but the VP8L chunk (no
// VP8X header, no ICC, EXIF or XMP chunk); returns the file.
Bytes convert_to_plain_lossless_webp(const Bytes& input) {
  const auto converted = convert_to_webp(base64_encode(input));
  EXPECT_TRUE(converted.has_value()) << converted.error();
  if (!converted) {
    return {};
  }
  auto webp = base64_decode(*converted);
  EXPECT_TRUE(webp.has_value());
  const Bytes& file = *webp;
  EXPECT_GE(file.size(), 21u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WEBPVP8L");
  EXPECT_EQ(little_endian_32(file, 4), file.size() - 8);
  const std::uint32_t chunk_size = little_endian_32(file, 16);
  EXPECT_EQ(20 + chunk_size + (chunk_size & 1), file.size()) << "a chunk follows the image";
  return *webp;
}

bool webp_has_alpha(const Bytes& webp) {
  WebPBitstreamFeatures features;
  EXPECT_EQ(WebPGetFeatures(webp.data(), webp.size(), &features), VP8_STATUS_OK);
  return features.has_alpha != 0;
}

TEST(ImageConversion, JpegBecomesLosslessWebPWithTheDecodedPixels) {
  struct Case {
    const char* name;
    int pixel_format;  // of the pixels the JPEG is made from
    int subsampling;
    int width;
    int height;
  };
  const Case cases[] = {
      {"colour 4:2:0, odd size", TJPF_RGB, TJSAMP_420, 37, 23},
      {"colour 4:4:4", TJPF_RGB, TJSAMP_444, 32, 16},
      {"colour 4:2:2", TJPF_RGB, TJSAMP_422, 19, 40},
      {"grayscale", TJPF_GRAY, TJSAMP_GRAY, 29, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = encode_jpeg(pattern(c.width, c.height, tjPixelSize[c.pixel_format]), c.width,
                                   c.height, c.pixel_format, c.subsampling);
    const Bytes webp = convert_to_plain_lossless_webp(jpeg);
    EXPECT_FALSE(webp_has_alpha(webp));
    const Pixels expected = decode_jpeg_with_turbojpeg(jpeg, TJPF_RGB);
    EXPECT_EQ(expected.width, c.width);
    EXPECT_TRUE(decode_webp_with_libwebp(webp, false) == expected);
  }
}

// libjpeg-turbo decodes CMYK only to CMYK; its own conversion to RGB is the one it applies when
// it writes a CMYK image as PPM, which serves as the reference here.
TEST(ImageConversion, CmykJpegBecomesRgbAsLibjpegTurboConvertsIt) {
  constexpr int width = 21;
  constexpr int height = 13;
  const Bytes jpeg = encode_jpeg(pattern(width, height, 4), width, height, TJPF_CMYK, TJSAMP_444);
  const Pixels cmyk = decode_jpeg_with_turbojpeg(jpeg, TJPF_CMYK);

  const std::filesystem::path ppm =
      std::filesystem::temp_directory_path() / ("corvid_cmyk_" + std::to_string(getpid()) + ".ppm");
  ASSERT_EQ(tjSaveImage(ppm.c_str(), const_cast<std::uint8_t*>(cmyk.values.data()), width, 0,
                        height, TJPF_CMYK, 0),
            0);
  Pixels expected{width, height, 3, {}};
  int loaded_width = 0;
  int loaded_height = 0;
  int pixel_format = TJPF_RGB;
  unsigned char* rgb = tjLoadImage(ppm.c_str(), &loaded_width, 1, &loaded_height, &pixel_format, 0);
  std::filesystem::remove(ppm);
  ASSERT_NE(rgb, nullptr);
  expected.values.assign(rgb, rgb + width * height * 3);
  tjFree(rgb);

  const Bytes webp = convert_to_plain_lossless_webp(jpeg);
  EXPECT_FALSE(webp_has_alpha(webp));
  EXPECT_TRUE(decode_webp_with_libwebp(webp, false) == expected);
}

TEST(ImageConversion, WebPIsReencodedLosslesslyKeepingAlpha) {
  constexpr int width = 27;
  constexpr int height = 19;
  Bytes rgba = pattern(width, height, 4);
  for (std::size_t i = 0; i < 40; ++i) {
    rgba[i * 4 + 3] = 0;  // fully transparent pixels keep their colour too
  }
  const Bytes rgb = pattern(width, height, 3);
  std::uint8_t* out = nullptr;
  struct Case {
    const char* name;
    Bytes file;
    bool alpha;
  };
  const Case cases[] = {
      {"lossy with alpha",
       bytes_from_webp_writer(out, WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80, &out)),
       true},
      {"lossless with alpha",
       bytes_from_webp_writer(out,
                              WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out)),
       true},
      {"lossy opaque",
       bytes_from_webp_writer(out, WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const Bytes webp = convert_to_plain_lossless_webp(c.file);
    EXPECT_EQ(webp_has_alpha(webp), c.alpha);
    EXPECT_TRUE(decode_webp_with_libwebp(webp, c.alpha) ==
                decode_webp_with_libwebp(c.file, c.alpha));
  }
}

Bytes truncated(Bytes file, std::size_t size) {
  file.resize(size);
  return file;
}

// A valid small JPEG whose frame header claims another size.
Bytes jpeg_claiming_size(int width, int height) {
  Bytes jpeg = encode_jpeg(pattern(16, 16, 3), 16, 16, TJPF_RGB, TJSAMP_420);
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame header
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A valid small lossless WebP whose VP8L header claims 16384×16384 with alpha (1 GiB of RGBA).
Bytes webp_claiming_huge_size() {
  const Bytes rgba = pattern(8, 8, 4);
  std::uint8_t* out = nullptr;
  Bytes webp = bytes_from_webp_writer(out, WebPEncodeLosslessRGBA(rgba.data(), 8, 8, 32, &out));
  // After "VP8L", its size and the signature byte 0x2F: 14 bits width - 1, 14 bits height - 1,
  // the alpha bit and 3 version bits, little endian.
  const std::uint32_t bits = 16383u | (16383u << 14) | (1u << 28);
  for (int i = 0; i < 4; ++i) {
    webp[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return webp;
}

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(ImageConversion, UndecodableImagesFailWithADescription) {
  const Bytes jpeg = encode_jpeg(pattern(64, 64, 3), 64, 64, TJPF_RGB, TJSAMP_420);
  const Bytes lossy_webp = [] {
    const Bytes rgb = pattern(64, 64, 3);
    std::uint8_t* out = nullptr;
    return bytes_from_webp_writer(out, WebPEncodeRGB(rgb.data(), 64, 64, 64 * 3, 80, &out));
  }();
  // A complete 1×1 PNG file.
  const Bytes png = *base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string_view> error_parts;
  };
  const Case cases[] = {
      {"PNG", png, {"PNG"}},
      {"GIF", bytes_of("GIF89a\x01\x00\x01\x00"), {"GIF"}},
      {"AVIF",
       bytes_of(std::string_view("\0\0\0\x1C"
                                 "ftypavif\0\0\0\0avifmif1miaf",
                                 28)),
       {"AVIF"}},
      {"unrecognised", bytes_of("<html>not an image</html>"), {"3C 68 74 6D 6C 3E 6E 6F"}},
      {"empty", {}, {"为空"}},
      {"truncated JPEG", truncated(jpeg, jpeg.size() / 2), {"JPEG"}},
      {"JPEG header only", truncated(jpeg, 40), {"JPEG"}},
      {"truncated WebP", truncated(lossy_webp, lossy_webp.size() / 2), {"WebP"}},
      {"JPEG claiming 60000×60000", jpeg_claiming_size(60000, 60000), {"60000×60000", "512 MiB"}},
      {"WebP claiming 16384×16384", webp_claiming_huge_size(), {"16384×16384", "512 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = convert_to_webp(base64_encode(c.file));
    ASSERT_FALSE(converted.has_value());
    EXPECT_TRUE(converted.error().starts_with("图片解码失败: ")) << converted.error();
    for (const std::string_view part : c.error_parts) {
      EXPECT_NE(converted.error().find(part), std::string::npos) << converted.error();
    }
  }
}

TEST(ImageConversion, InvalidBase64FailsBeforeDecoding) {
  const std::string text = base64_encode(encode_jpeg(pattern(8, 8, 3), 8, 8, TJPF_RGB, TJSAMP_444));
  const std::string with_line_break = text.substr(0, 8) + "\n" + text.substr(8);
  const auto converted = convert_to_webp(with_line_break);
  ASSERT_FALSE(converted.has_value());
  EXPECT_TRUE(converted.error().starts_with("Base64 解码失败: ")) << converted.error();
  EXPECT_NE(converted.error().find("偏移 8"), std::string::npos) << converted.error();
}

TEST(ImageConversion, DataUrlIsTheWebPOrTheAnswerUnchanged) {
  const std::expected<std::string, std::string> converted = "UklGRg==";
  const std::expected<std::string, std::string> failed =
      std::unexpected(std::string("图片解码失败: x"));
  EXPECT_EQ(image_data_url("/9j/", converted), "data:image/webp;base64,UklGRg==");
  EXPECT_EQ(image_data_url("/9j/\nnot base64", failed), "data:image/jpeg;base64,/9j/\nnot base64");
}

}  // namespace
}  // namespace corvid
