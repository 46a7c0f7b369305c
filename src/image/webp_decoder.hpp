#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "image/decoded_image.hpp"

namespace corvid {

// Decodes a still WebP file (lossy or lossless) with libwebp: RGBA when the file has alpha,
// otherwise RGB. Animations are refused. The error describes the fault.
std::expected<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> data);

}  // namespace corvid
