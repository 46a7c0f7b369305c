#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::test {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // RGB, 3 bytes a pixel, rows without padding
};

// A JPEG (4:2:0, quality 90) of noisy gradients, so that it does not compress to nothing.
std::vector<std::uint8_t> make_jpeg(int width, int height);
// A baseline JPEG of width × height mid-grey pixels (4:2:0) that is a few bytes per 16×16
// block however large it claims to be: a decompression bomb. With `truncated`, the scan data
// stops after its first half.
std::vector<std::uint8_t> make_grey_jpeg_bomb(int width, int height, bool truncated = false);
// The JPEG's pixels as the conversion decodes them (accurate DCT, RGB).
RgbImage decode_jpeg(const std::vector<std::uint8_t>& jpeg);
// The pixels of a WebP file; width 0 when it is not one.
RgbImage decode_webp(const std::vector<std::uint8_t>& webp);
// Whether a WebP file is in the lossless (VP8L) coding.
bool is_lossless_webp(const std::vector<std::uint8_t>& webp);

// The service's answer carrying `base64` as its image, as the fake's queue() takes it.
std::string image_answer_behaviour(std::string_view base64, std::int64_t delay_ms = 0);

}  // namespace corvid::test
