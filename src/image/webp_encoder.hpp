#pragma once

#include <webp/encode.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "image/decoded_image.hpp"

namespace corvid {

// A WebP file in the memory libwebp wrote it to; move-only, freed on destruction.
class EncodedWebP {
 public:
  EncodedWebP() { WebPMemoryWriterInit(&writer_); }
  EncodedWebP(EncodedWebP&& other) noexcept : writer_(other.writer_) {
    WebPMemoryWriterInit(&other.writer_);
  }
  EncodedWebP& operator=(EncodedWebP&& other) noexcept {
    if (this != &other) {
      WebPMemoryWriterClear(&writer_);
      writer_ = other.writer_;
      WebPMemoryWriterInit(&other.writer_);
    }
    return *this;
  }
  EncodedWebP(const EncodedWebP&) = delete;
  EncodedWebP& operator=(const EncodedWebP&) = delete;
  ~EncodedWebP() { WebPMemoryWriterClear(&writer_); }

  std::span<const std::uint8_t> bytes() const { return {writer_.mem, writer_.size}; }
  WebPMemoryWriter& writer() { return writer_; }

 private:
  WebPMemoryWriter writer_;
};

// Encodes the pixels as a lossless (VP8L) WebP file without metadata: every pixel value kept,
// including the colour under fully transparent pixels; RGB images get no alpha channel.
// `effort_level` is libwebp's lossless preset, 0 (fastest) to 9 (smallest). The image is taken
// over and its pixels freed once the encoder holds its own copy, so a large image is not held
// twice while it is encoded.
std::expected<EncodedWebP, std::string> encode_lossless_webp(DecodedImage image, int effort_level);

}  // namespace corvid
