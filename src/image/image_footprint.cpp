#include "image/image_footprint.hpp"

#include <webp/decode.h>

#include "image/image_format.hpp"
#include "image/jpeg_decoder.hpp"

namespace corvid {

std::optional<ImageFootprint> read_image_footprint(std::span<const std::uint8_t> file) {
  const ImageFormat format = recognize_image_format(file);
  if (format == ImageFormat::jpeg) {
    const auto header = read_jpeg_header(file);
    if (!header)
      return std::nullopt;
    ImageFootprint footprint{.jpeg = true,
                             .width = header->width,
                             .height = header->height,
                             .channels = header->channels};
    // Two bytes per coefficient, one coefficient per sample at full size (an upper bound: the
    // chroma of subsampled files has fewer).
    if (header->progressive)
      footprint.decoder_bytes = footprint.pixel_count() * header->channels * 2;
    return footprint;
  }
  if (format != ImageFormat::webp)
    return std::nullopt;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK ||
      features.has_animation) {
    return std::nullopt;
  }
  ImageFootprint footprint{.jpeg = false,
                           .width = features.width,
                           .height = features.height,
                           .channels = features.has_alpha ? 4 : 3};
  // A lossless (or undetermined) bitstream is decoded to ARGB as a whole before it is scaled or
  // converted, since any pixel may copy from any earlier one; a lossy one keeps only a few rows
  // and, with alpha, the whole alpha plane.
  constexpr int kLossy = 1;
  if (features.format != kLossy)
    footprint.decoder_bytes = footprint.pixel_count() * 4;
  else if (features.has_alpha)
    footprint.decoder_bytes = footprint.pixel_count();
  return footprint;
}

}  // namespace corvid
