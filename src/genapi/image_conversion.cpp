/*
 * Decodes Base64 image text and re-encodes it as lossless WebP, again in Base64, returning at the
 * first stage that fails with that stage's prefix on the error. The outcome is then passed to
 * image_data_url, which falls back to the original text on an error.
 */
#include "genapi/image_conversion.hpp"

#include "core/base64.hpp"
#include "genapi/image_decoder.hpp"
#include "genapi/webp_encoder.hpp"

namespace corvid {

std::expected<std::string, std::string> convert_to_webp(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) {
    return std::unexpected("Base64 解码失败: " + bytes.error());
  }
  auto image = decode_image(*bytes);
  if (!image) {
    return std::unexpected("图片解码失败: " + image.error());
  }
  *bytes = std::vector<std::uint8_t>();  // the file is not needed while the encoder runs
  // The pixels are moved in, so image must not be read afterwards.
  auto webp = encode_lossless_webp(std::move(*image), lossless_webp_level);
  if (!webp) {
    return std::unexpected("WebP 编码失败: " + webp.error());
  }
  return base64_encode(webp->bytes());
}

std::string image_data_url(std::string_view answer_base64,
                           const std::expected<std::string, std::string>& converted) {
  constexpr std::string_view webp_prefix = "data:image/webp;base64,";
  constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
  const std::string_view prefix = converted ? webp_prefix : jpeg_prefix;
  const std::string_view payload = converted ? std::string_view(*converted) : answer_base64;
  std::string url;
  // Reserving the exact total lets both appends run without reallocating.
  url.reserve(prefix.size() + payload.size());
  url.append(prefix).append(payload);
  return url;
}

}  // namespace corvid
