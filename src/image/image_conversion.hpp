// image: decoding, encoding, thumbnails and conversion of image files, on core only.
//
// The service answers with a JPEG or WebP file in Base64; a result is stored as lossless WebP
// with a small lossy WebP thumbnail for the gallery, and a stored file is thumbnailed again when
// the gallery asks for one that is not on disk. This header is the way in: it turns an answer
// into its stored form (convert_result_image) and a stored file into its thumbnail
// (gallery_thumbnail). Below it, format recognition by leading bytes (image_format), decoding to
// DecodedImage pixels (image_decoder, which hands JPEG to jpeg_decoder and WebP to
// webp_decoder), the WebP encoder and libwebp's status texts (webp_encoder, webp_status),
// thumbnails (webp_thumbnail) and, from a file's header alone, what decoding it will hold in
// memory (image_footprint).
//
// Everything here is plain CPU work on values: no threads, no locks, no I/O. Work that may be
// large reserves its peak bytes from a caller's MemoryBudget before it decodes anything, and
// waits there while they do not fit; which threads run it, and when, is the caller's
// (engine/conversion_pool). Failures come back as errors in Chinese that describe the fault,
// never as exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_budget.hpp"

namespace corvid {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A result image as it is to be stored.
struct ConvertedImage {
  // "data:image/webp;base64,..." or the JPEG-labelled fallback (a task's SharedText).
  std::shared_ptr<const std::string> data_url;
  std::optional<std::string> error;  // why the fallback form was produced; none after a conversion
  SharedBytes thumbnail;             // made from the decoded pixels
};

// libwebp's lossless effort preset (0 fastest to 9 smallest) used for results: the fastest
// level whose files are within 1% of the smallest any level gives on real photographs; the
// measurements are in bench/conversion.md.
inline constexpr int lossless_webp_level = 3;

// What the lossless encoder holds per pixel at its largest: its ARGB picture (4 bytes) and its
// own buffers (hash chain, backward references, transformed copies): measured at 24 to 27 bytes
// on 4K photographs at `lossless_webp_level`, with a margin.
inline constexpr std::uint64_t lossless_encoder_bytes_per_pixel = 28;

// The most bytes converting this image file holds at once (decoded pixels, the decoder's own
// buffers, the encoder's picture and buffers where an encoder runs), from its header; 0 for a
// file that fails before decoding allocates anything.
std::uint64_t conversion_peak_bytes(std::span<const std::uint8_t> file);

// Decodes the service's Base64 image (JPEG or WebP) and re-encodes it as lossless WebP;
// returns the Base64 of the WebP file or an error text ("Base64 解码失败: ...",
// "图片解码失败: ...", "WebP 编码失败: ..."). With a `budget`, the conversion_peak_bytes of the
// image are reserved from it, waiting while they do not fit, before anything is decoded, and
// held until the encoder is done. CPU-heavy and may wait: never call under a lock or on a
// network thread.
// With a `thumbnail`, the gallery thumbnail of the decoded pixels (thumbnail_of_pixels) is
// made there too, before the encoder runs; it stays empty when it cannot be made.
std::expected<std::string, std::string> convert_to_webp(
    std::string_view base64, MemoryBudget* budget = nullptr,
    std::vector<std::uint8_t>* thumbnail = nullptr);

// The data URL to store: the WebP form after a conversion, otherwise the answer unchanged
// under the JPEG label.
std::string image_data_url(std::string_view answer_base64,
                           const std::expected<std::string, std::string>& converted);

// The stored form of the service's Base64 image: convert_to_webp with its thumbnail, then
// image_data_url. The answer's text is freed before this returns. CPU-heavy and may wait:
// never call under a lock or on a network thread.
ConvertedImage convert_result_image(std::string answer_base64, MemoryBudget* budget);

// make_thumbnail of a stored image file, as shared bytes; the file is let go before the
// thumbnail is copied out. CPU-heavy and may wait: never call under a lock or on a network
// thread.
std::expected<SharedBytes, std::string> gallery_thumbnail(SharedBytes image_file,
                                                          MemoryBudget* budget);

}  // namespace corvid
