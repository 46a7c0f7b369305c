/*
 * Routes encoded image bytes to the decoder that matches their leading signature and hands that
 * decoder's result or error on unchanged.
 */
#include "image/image_decoder.hpp"

#include <algorithm>

#include "image/image_format.hpp"
#include "image/jpeg_decoder.hpp"
#include "image/webp_decoder.hpp"

namespace corvid {
namespace {

std::string leading_bytes_hex(std::span<const std::uint8_t> data) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string hex;
  // first() requires a count no larger than the span, so data shorter than 8 bytes is shown whole.
  for (const std::uint8_t byte : data.first(std::min<std::size_t>(data.size(), 8))) {
    if (!hex.empty()) {
      hex += ' ';
    }
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return std::unexpected(std::string("图片数据为空"));
  }
  const ImageFormat format = recognize_image_format(data);
  switch (format) {
    case ImageFormat::jpeg:
      return decode_jpeg(data);
    case ImageFormat::webp:
      return decode_webp(data);
    case ImageFormat::unknown:
      return std::unexpected("无法识别的图片格式（开头字节为 " + leading_bytes_hex(data) + "）");
    // Recognised formats without a decoder, such as PNG, end here, as would an enumerator added
    // later without its own case.
    default:
      return std::unexpected("不支持解码 " + std::string(image_format_name(format)) +
                             " 格式的图片（只能解码 JPEG 和 WebP）");
  }
}

}  // namespace corvid
