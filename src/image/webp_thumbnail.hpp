#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/memory_budget.hpp"
#include "image/decoded_image.hpp"
#include "image/webp_encoder.hpp"

namespace corvid {

// Thumbnails of results for the gallery: small enough that a page of them loads at once, large
// enough to be sharp on a high-density screen's cards.
inline constexpr int thumbnail_max_side = 640;
inline constexpr float thumbnail_quality = 80;  // libwebp's lossy quality, 0 to 100

struct ThumbnailSize {
  int width = 0;
  int height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// The size of the thumbnail of a width × height image: the longer side at most `max_side`,
// the aspect ratio kept (rounded, never below 1 pixel), a smaller image left as it is.
ThumbnailSize thumbnail_size(int width, int height, int max_side = thumbnail_max_side);

// The most bytes make_thumbnail holds at once for this file (decoded pixels, the decoder's own
// buffers, the pictures to rescale and to encode), from its header; 0 for a file that fails
// before decoding allocates anything.
std::uint64_t thumbnail_peak_bytes(std::span<const std::uint8_t> image_file);

// A lossy WebP thumbnail of a stored image file. WebP files are decoded straight to the small
// size by libwebp's scaling decoder; JPEG files are decoded by libjpeg-turbo at the smallest
// DCT scale (1/8 to 1/1) still at least the thumbnail's size, and reduced from there with
// libwebp's rescaler. With a `budget`, thumbnail_peak_bytes are reserved from it, waiting while
// they do not fit, before anything is decoded. Fails (the error describes the fault) for
// anything that does not decode. CPU-heavy and may wait: never call under a lock or on a
// network thread.
std::expected<EncodedWebP, std::string> make_thumbnail(std::span<const std::uint8_t> image_file,
                                                       MemoryBudget* budget = nullptr);

// The same thumbnail of pixels already decoded (a result being converted), at the size the
// image's own dimensions give. CPU-heavy: never call under a lock or on a network thread.
std::expected<EncodedWebP, std::string> thumbnail_of_pixels(const DecodedImage& image);

}  // namespace corvid
