#include "image/image_conversion.hpp"

#include <webp/encode.h>

#include <algorithm>

#include "core/base64.hpp"
#include "image/image_decoder.hpp"
#include "image/image_footprint.hpp"
#include "image/webp_encoder.hpp"
#include "image/webp_thumbnail.hpp"

namespace corvid {

std::uint64_t conversion_peak_bytes(std::span<const std::uint8_t> file) {
  const auto footprint = read_image_footprint(file);
  if (!footprint ||
      !check_pixel_buffer_size(footprint->width, footprint->height, footprint->channels)) {
    return 0;
  }
  const std::uint64_t pixels = footprint->pixel_count();
  const bool encodable =
      footprint->width <= WEBP_MAX_DIMENSION && footprint->height <= WEBP_MAX_DIMENSION;
  const std::uint64_t encoder = encodable ? pixels * lossless_encoder_bytes_per_pixel : 0;
  // The decoder's buffers are gone before the encoder starts; the pixels are freed once the
  // encoder's picture holds them, but both exist while it is filled.
  return pixels * footprint->channels + std::max(footprint->decoder_bytes, encoder);
}

std::expected<std::string, std::string> convert_to_webp(std::string_view base64,
                                                        MemoryBudget* budget,
                                                        std::vector<std::uint8_t>* thumbnail) {
  if (thumbnail != nullptr)
    thumbnail->clear();
  auto bytes = base64_decode(base64);
  if (!bytes) {
    return std::unexpected("Base64 解码失败: " + bytes.error());
  }
  MemoryBudget::Reservation reserved;
  if (budget != nullptr)
    reserved = budget->reserve(conversion_peak_bytes(*bytes));
  auto image = decode_image(*bytes);
  if (!image) {
    return std::unexpected("图片解码失败: " + image.error());
  }
  *bytes = std::vector<std::uint8_t>();  // the file is not needed while the encoder runs
  // Made only for an image the encoder takes (otherwise there is no result to show it for, and
  // the reservation counts no encoder): its picture is a seventh of what the encoder holds per
  // pixel and is freed before the encoder starts, so it stays within the reservation.
  if (thumbnail != nullptr && image->width() <= WEBP_MAX_DIMENSION &&
      image->height() <= WEBP_MAX_DIMENSION) {
    if (auto made = thumbnail_of_pixels(*image)) {
      const auto encoded = made->bytes();
      thumbnail->assign(encoded.begin(), encoded.end());
    }
  }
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
  url.reserve(prefix.size() + payload.size());
  url.append(prefix).append(payload);
  return url;
}

ConvertedImage convert_result_image(std::string answer_base64, MemoryBudget* budget) {
  std::vector<std::uint8_t> thumbnail;
  auto converted = convert_to_webp(answer_base64, budget, &thumbnail);
  ConvertedImage result;
  if (converted && !thumbnail.empty())
    result.thumbnail = std::make_shared<const std::vector<std::uint8_t>>(std::move(thumbnail));
  result.data_url = std::make_shared<const std::string>(image_data_url(answer_base64, converted));
  // Freed before this returns, so that it is gone when the caller's job ends and gives the
  // memory its jobs left back.
  std::string().swap(answer_base64);
  if (!converted)
    result.error = std::move(converted.error());
  return result;
}

std::expected<SharedBytes, std::string> gallery_thumbnail(SharedBytes image_file,
                                                          MemoryBudget* budget) {
  auto encoded = make_thumbnail(*image_file, budget);
  image_file.reset();
  if (!encoded)
    return std::unexpected(std::move(encoded.error()));
  const auto bytes = encoded->bytes();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

}  // namespace corvid
