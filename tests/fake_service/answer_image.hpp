#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fake_service {

struct EncodedImage {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// A test picture made at run time: pixel (x, y) is red x*255/(width-1), green
// y*255/(height-1), blue 128 (0 for a one-pixel-wide or -high side); the gray form uses the
// red value; the alpha of rgba_webp is 255 - red. Formats: jpeg, gray_jpeg, cmyk_jpeg (a
// four-component Adobe JPEG), webp (lossy), rgba_webp (lossy with alpha), lossless_webp, and
// png (always the same 1x1 picture, whatever the size asked for).
std::expected<EncodedImage, std::string> make_answer_image(std::string_view format, int width,
                                                           int height);

}  // namespace fake_service
