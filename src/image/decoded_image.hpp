#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace corvid {

// The largest pixel buffer a decoder may allocate; checked from the header before decoding, so
// that a small file claiming enormous dimensions fails at once.
inline constexpr std::uint64_t max_pixel_buffer_bytes = 512ull * 1024 * 1024;

// Checks width × height × channels against `max_pixel_buffer_bytes`; the error describes it.
std::expected<void, std::string> check_pixel_buffer_size(std::uint64_t width, std::uint64_t height,
                                                         std::uint64_t channels);

// Decoded pixels, 8 bits per channel, rows top to bottom without padding: RGB (3 channels) or
// RGBA (4 channels, straight alpha).
class DecodedImage {
 public:
  DecodedImage(int width, int height, int channels)
      : width_(width),
        height_(height),
        channels_(channels),
        // Not value-initialised: the decoder overwrites every byte.
        pixels_(std::make_unique_for_overwrite<std::uint8_t[]>(byte_count())) {}

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  bool has_alpha() const { return channels_ == 4; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * channels_; }
  std::size_t byte_count() const { return stride() * static_cast<std::size_t>(height_); }

  std::span<std::uint8_t> pixels() { return {pixels_.get(), byte_count()}; }
  std::span<const std::uint8_t> pixels() const { return {pixels_.get(), byte_count()}; }

  // After an in-place conversion to fewer channels (CMYK to RGB): the buffer keeps its size.
  void narrow_channels(int channels) { channels_ = channels; }

 private:
  int width_;
  int height_;
  int channels_;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

}  // namespace corvid
