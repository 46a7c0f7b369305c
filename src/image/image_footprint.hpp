#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace corvid {

// What decoding an image file asks of memory, read from its header alone, so that a job can
// reserve its bytes (core/memory_budget.hpp) before a single pixel is allocated.
struct ImageFootprint {
  bool jpeg = false;  // otherwise WebP
  int width = 0;
  int height = 0;
  int channels = 3;  // of the decoder's output: 4 for RGBA and for CMYK JPEG
  // Bytes the decoder holds beside its output while it runs, whatever the output's scale:
  // the coefficients of a progressive JPEG, the whole ARGB image of a lossless WebP.
  std::uint64_t decoder_bytes = 0;

  std::uint64_t pixel_count() const {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  }
};

// nullopt for anything but a JPEG or still WebP whose header reads: decoding such a file fails
// before it allocates pixels.
std::optional<ImageFootprint> read_image_footprint(std::span<const std::uint8_t> file);

}  // namespace corvid
