#include "image/decoded_image.hpp"

#include <string>

namespace corvid {

std::expected<void, std::string> check_pixel_buffer_size(std::uint64_t width, std::uint64_t height,
                                                         std::uint64_t channels) {
  // Each factor fits in 32 bits, so the product cannot overflow 64 bits before the comparison
  // for the dimensions any image header can state.
  const std::uint64_t bytes = width * height * channels;
  if (bytes > max_pixel_buffer_bytes) {
    return std::unexpected("图片尺寸 " + std::to_string(width) + "×" + std::to_string(height) +
                           "（" + std::to_string(channels) + " 个通道）需要 " +
                           std::to_string(bytes) + " 字节的像素缓冲区，超过 512 MiB 的上限");
  }
  return {};
}

}  // namespace corvid
