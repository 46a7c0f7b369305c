#include "image/webp_encoder.hpp"

#include <string>

#include "image/webp_status.hpp"

namespace corvid {
namespace {

struct PictureGuard {
  WebPPicture& picture;
  ~PictureGuard() { WebPPictureFree(&picture); }
};

}  // namespace

std::expected<EncodedWebP, std::string> encode_lossless_webp(DecodedImage image, int effort_level) {
  WebPConfig config;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, effort_level)) {
    return std::unexpected("无效的无损压缩级别 " + std::to_string(effort_level));
  }
  config.lossless = 1;
  // Keep the RGB values of fully transparent pixels; by default they are replaced to compress
  // better, which would change the decoded pixels.
  config.exact = 1;
  if (!WebPValidateConfig(&config)) {
    return std::unexpected(std::string("编码配置无效"));
  }

  if (image.width() > WEBP_MAX_DIMENSION || image.height() > WEBP_MAX_DIMENSION) {
    return std::unexpected(std::string(describe_webp_encoding_error(VP8_ENC_ERROR_BAD_DIMENSION)) +
                           "，此图为 " + std::to_string(image.width()) + "×" +
                           std::to_string(image.height()));
  }

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) {
    return std::unexpected(std::string("libwebp 版本不匹配"));
  }
  PictureGuard guard{picture};
  picture.use_argb = 1;  // lossless coding works on ARGB; no YUV conversion
  picture.width = image.width();
  picture.height = image.height();
  const auto stride = static_cast<int>(image.stride());
  const int imported = image.has_alpha()
                           ? WebPPictureImportRGBA(&picture, image.pixels().data(), stride)
                           : WebPPictureImportRGB(&picture, image.pixels().data(), stride);
  if (!imported) {
    return std::unexpected(std::string(describe_webp_encoding_error(
        picture.error_code != VP8_ENC_OK ? picture.error_code : VP8_ENC_ERROR_OUT_OF_MEMORY)));
  }
  { const DecodedImage consumed = std::move(image); }  // the picture has its own ARGB copy

  EncodedWebP encoded;
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &encoded.writer();
  if (!WebPEncode(&config, &picture)) {
    return std::unexpected(std::string(describe_webp_encoding_error(picture.error_code)));
  }
  return encoded;
}

}  // namespace corvid
