#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "image/decoded_image.hpp"

namespace corvid {

// Recognises the format from the leading bytes and decodes JPEG or WebP. Other formats, even
// when recognised, and unrecognised data fail; the error names the format or shows the bytes.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> data);

}  // namespace corvid
