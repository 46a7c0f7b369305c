#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "genapi/decoded_image.hpp"

namespace corvid {

// Decodes a JPEG file with libjpeg-turbo to RGB, as its decoder gives it (accurate DCT, smooth
// chroma upsampling). Grayscale becomes RGB with equal channels; CMYK and YCCK become RGB by
// libjpeg-turbo's own conversion (R = C·K/255, …), the one its tools use. Warnings of the decoder
// (truncated or damaged data) are failures. The error describes the fault.
std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data);

}  // namespace corvid
