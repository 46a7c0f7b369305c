#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "image/decoded_image.hpp"

namespace corvid {

// What the header of a JPEG file says, read without decoding any pixel.
struct JpegHeader {
  int width = 0;
  int height = 0;
  int channels = 3;  // of the decoder's output before any conversion: 4 for CMYK and YCCK
  // Progressive files are decoded through a buffer of every DCT coefficient of the image
  // (two bytes per sample at full size, whatever the output scale).
  bool progressive = false;
};

std::expected<JpegHeader, std::string> read_jpeg_header(std::span<const std::uint8_t> data);

// One of libjpeg-turbo's DCT scaling factors: the image is decoded at num/denom of its size.
struct JpegScale {
  int num = 1;
  int denom = 1;
  // A side of the image at this scale, rounded up as libjpeg-turbo does.
  int scaled(int side) const {
    return static_cast<int>((std::int64_t{side} * num + denom - 1) / denom);
  }
  bool operator==(const JpegScale&) const = default;
};

// The smallest factor from 1/8 to 1/1 whose decoded image is still at least
// min_width × min_height (1/1 when none smaller is).
JpegScale jpeg_scale_for(int width, int height, int min_width, int min_height);

// Decodes a JPEG file with libjpeg-turbo to RGB, as its decoder gives it (accurate DCT, smooth
// chroma upsampling), at `scale` of its size. Grayscale becomes RGB with equal channels; CMYK
// and YCCK become RGB by libjpeg-turbo's own conversion (R = C·K/255, …), the one its tools use.
// Warnings of the decoder (truncated or damaged data) are failures. The error describes the
// fault.
std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data,
                                                     JpegScale scale = {});

}  // namespace corvid
