/*
 * Encodes test pictures in memory with TurboJPEG and libwebp. make_answer_image maps a format name
 * to an encoder and its settings; the encoder gets raw samples from test_pixels in the layout it
 * needs, compresses them and copies the result into an EncodedImage with its MIME type. The
 * libraries allocate the compressed output, so each buffer is held by a unique_ptr whose deleter
 * calls that library's own free function. Sizes are not checked here, so callers must pass
 * positive ones.
 */
#include "answer_image.hpp"

#include <turbojpeg.h>
#include <webp/encode.h>

#include <array>
#include <memory>

namespace fake_service {
namespace {

// A valid 1x1 RGBA PNG; PNG is an answer the service should never give, so one fixed
// picture is enough.
constexpr std::array<std::uint8_t, 70> kOnePixelPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xDA, 0x63, 0x64, 0xF8, 0xCF, 0x50, 0x0F, 0x00, 0x03, 0x86, 0x01, 0x80, 0x5A, 0x34,
    0x7D, 0x6B, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

std::uint8_t ramp(int position, int extent) {
  // Multiplying before dividing keeps the precision: position 3 of 8 gives 3*255/7 = 109, and the
  // last position gives exactly 255. An extent of 1 would divide by zero, hence the separate 0.
  return extent > 1 ? static_cast<std::uint8_t>(position * 255 / (extent - 1)) : 0;
}

// Interleaved pixels of the test picture, `channels` per pixel: 1 gray, 3 RGB, 4 RGBA or
// CMYK.
std::vector<std::uint8_t> test_pixels(int width, int height, int channels, bool cmyk) {
  std::vector<std::uint8_t> pixels;
  // Each factor is widened first so that the product is not formed in int; 4096x4096 with 4
  // channels already takes 67,108,864 bytes.
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                 static_cast<std::size_t>(channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t red = ramp(x, width);
      const std::uint8_t green = ramp(y, height);
      const std::uint8_t blue = (width > 1 && height > 1) ? 128 : 0;
      if (channels == 1) {
        pixels.push_back(red);
      } else if (cmyk) {
        // The first three samples are complements and the fourth stays 0: red 109, green 0, blue
        // 128 become 146, 255, 127, 0.
        pixels.insert(pixels.end(),
                      {static_cast<std::uint8_t>(255 - red), static_cast<std::uint8_t>(255 - green),
                       static_cast<std::uint8_t>(255 - blue), 0});
      } else {
        pixels.insert(pixels.end(), {red, green, blue});
        if (channels == 4) {
          pixels.push_back(static_cast<std::uint8_t>(255 - red));
        }
      }
    }
  }
  return pixels;
}

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
struct WebPBufferDeleter {
  void operator()(std::uint8_t* buffer) const { WebPFree(buffer); }
};

std::expected<EncodedImage, std::string> encode_jpeg(int width, int height, int pixel_format,
                                                     int subsampling) {
  // Taken from TurboJPEG's table (RGB 3, gray 1, CMYK 4), so that the pixel layout and the row
  // pitch below agree with the format.
  const int channels = tjPixelSize[pixel_format];
  const auto pixels = test_pixels(width, height, channels, pixel_format == TJPF_CMYK);
  std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
  if (!compressor) {
    return std::unexpected(std::string("tjInitCompress failed"));
  }
  // Starting from null, with no flags passed, leaves the allocation of the output to tjCompress2.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor.get(), pixels.data(), width, width * channels, height,
                                 pixel_format, &raw, &size, subsampling, 90, 0);
  // Owned before the result is checked, so the failure path frees it too.
  std::unique_ptr<unsigned char, JpegBufferDeleter> buffer(raw);
  if (failed != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(compressor.get())));
  }
  return EncodedImage{{buffer.get(), buffer.get() + size}, "image/jpeg"};
}

std::expected<EncodedImage, std::string> encode_webp(int width, int height, bool alpha,
                                                     bool lossless) {
  const int channels = alpha ? 4 : 3;
  const auto pixels = test_pixels(width, height, channels, false);
  std::uint8_t* raw = nullptr;
  const int stride = width * channels;
  std::size_t size = 0;
  // Lossless must come together with alpha: this encoder reads four bytes per pixel, while alpha
  // false would prepare only three.
  if (lossless) {
    size = WebPEncodeLosslessRGBA(pixels.data(), width, height, stride, &raw);
  } else if (alpha) {
    size = WebPEncodeRGBA(pixels.data(), width, height, stride, 90.0F, &raw);
  } else {
    size = WebPEncodeRGB(pixels.data(), width, height, stride, 90.0F, &raw);
  }
  std::unique_ptr<std::uint8_t, WebPBufferDeleter> buffer(raw);
  // The WebP encoders report failure as a size of 0, not through an error code.
  if (size == 0) {
    return std::unexpected(std::string("WebP encoding failed"));
  }
  return EncodedImage{{buffer.get(), buffer.get() + size}, "image/webp"};
}

}  // namespace

std::expected<EncodedImage, std::string> make_answer_image(std::string_view format, int width,
                                                           int height) {
  // A name added here must also go into kFormats in behaviour.cpp, or part_from_json refuses it
  // before it gets this far.
  if (format == "jpeg") {
    return encode_jpeg(width, height, TJPF_RGB, TJSAMP_420);
  }
  if (format == "gray_jpeg") {
    return encode_jpeg(width, height, TJPF_GRAY, TJSAMP_GRAY);
  }
  if (format == "cmyk_jpeg") {
    return encode_jpeg(width, height, TJPF_CMYK, TJSAMP_444);
  }
  if (format == "webp") {
    return encode_webp(width, height, false, false);
  }
  if (format == "rgba_webp") {
    return encode_webp(width, height, true, false);
  }
  if (format == "lossless_webp") {
    return encode_webp(width, height, true, true);
  }
  if (format == "png") {
    return EncodedImage{{kOnePixelPng.begin(), kOnePixelPng.end()}, "image/png"};
  }
  return std::unexpected("unknown image format \"" + std::string(format) + "\"");
}

}  // namespace fake_service
