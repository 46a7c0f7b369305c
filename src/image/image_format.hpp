#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvid {

// Image file formats told apart by their leading bytes (magic numbers).
enum class ImageFormat {
  unknown,
  jpeg,
  png,
  gif,
  webp,
  bmp,
  tiff,
  ico,
  avif,
  heif,
  jpeg_xl,
  jpeg_2000,
  psd,
  qoi,
  openexr,
  dds,
  radiance_hdr,
};

// Looks only at the first bytes; a recognised format says nothing about whether the rest of the
// data is intact.
ImageFormat recognize_image_format(std::span<const std::uint8_t> data);

// The usual name of the format ("JPEG", "PNG", ...), for messages.
std::string_view image_format_name(ImageFormat format);

}  // namespace corvid
