/*
 * Decodes a still WebP image straight into the pixel memory of a DecodedImage. The header is read
 * first, because its dimensions and alpha flag decide the size check, the allocation and the
 * output layout. One config carries the header's features and the output settings through to the
 * decode.
 */
#include "image/webp_decoder.hpp"

#include <webp/decode.h>

#include <string>

#include "image/webp_status.hpp"

namespace corvid {
namespace {

// Frees what libwebp may have attached to the output buffer (nothing for external memory, but the
// call is the documented end of a decode).
struct DecoderConfigGuard {
  WebPDecoderConfig& config;
  ~DecoderConfigGuard() { WebPFreeDecBuffer(&config.output); }
};

}  // namespace

std::expected<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    return std::unexpected(std::string("libwebp 版本不匹配"));
  }
  // Declared after config, so it is destroyed first and its reference is still valid on each
  // return below.
  DecoderConfigGuard guard{config};
  if (const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
      status != VP8_STATUS_OK) {
    return std::unexpected("WebP 文件头无效: " + std::string(describe_webp_status(status)));
  }
  const WebPBitstreamFeatures& features = config.input;
  if (features.has_animation) {
    return std::unexpected(std::string("不支持动画 WebP"));
  }
  const int channels = features.has_alpha ? 4 : 3;
  // Has to come before the allocation, since the dimensions are whatever the file claims.
  if (auto fits = check_pixel_buffer_size(features.width, features.height, channels); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  DecodedImage image(features.width, features.height, channels);
  // Must agree with the channel count above: RGBA takes 4 bytes per pixel, RGB 3.
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels().data();
  config.output.u.RGBA.stride = static_cast<int>(image.stride());
  config.output.u.RGBA.size = image.byte_count();
  if (const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
      status != VP8_STATUS_OK) {
    return std::unexpected("WebP 图像数据无法解码: " + std::string(describe_webp_status(status)));
  }
  return image;
}

}  // namespace corvid
