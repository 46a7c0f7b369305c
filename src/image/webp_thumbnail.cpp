#include "image/webp_thumbnail.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>

#include "image/image_decoder.hpp"
#include "image/image_footprint.hpp"
#include "image/image_format.hpp"
#include "image/jpeg_decoder.hpp"
#include "image/webp_status.hpp"

namespace corvid {
namespace {

// A WebPPicture that frees what libwebp allocated for it.
class Picture {
 public:
  Picture() { ok_ = WebPPictureInit(&picture_) != 0; }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() { WebPPictureFree(&picture_); }

  bool initialised() const { return ok_; }
  WebPPicture* get() { return &picture_; }

 private:
  WebPPicture picture_;
  bool ok_ = false;
};

// Imports 8-bit RGB or RGBA rows into `picture`: as ARGB when it is still to be rescaled to
// `size` (the rescaler works best on it), otherwise straight to the YUV the lossy encoder codes.
bool import_pixels(WebPPicture& picture, const DecodedImage& image, ThumbnailSize size) {
  const bool for_rescaling = size.width != image.width() || size.height != image.height();
  picture.use_argb = for_rescaling ? 1 : 0;
  picture.width = image.width();
  picture.height = image.height();
  const int stride = static_cast<int>(image.stride());
  return (image.has_alpha() ? WebPPictureImportRGBA(&picture, image.pixels().data(), stride)
                            : WebPPictureImportRGB(&picture, image.pixels().data(), stride)) != 0;
}

std::expected<EncodedWebP, std::string> encode_lossy(WebPPicture& picture) {
  WebPConfig config;
  if (!WebPConfigInit(&config))
    return std::unexpected(std::string("libwebp 版本不匹配"));
  config.quality = thumbnail_quality;
  // Effort 2 instead of the default 4: a gallery's first load makes dozens at once, and the
  // lower effort costs far less time than it adds in bytes (bench/README.md, bench_thumbnails).
  config.method = 2;
  EncodedWebP encoded;
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &encoded.writer();
  if (!WebPEncode(&config, &picture)) {
    return std::unexpected("WebP 编码失败: " +
                           std::string(describe_webp_encoding_error(picture.error_code)));
  }
  return encoded;
}

std::expected<EncodedWebP, std::string> rescale_and_encode(WebPPicture& picture,
                                                           ThumbnailSize size) {
  if ((size.width != picture.width || size.height != picture.height) &&
      !WebPPictureRescale(&picture, size.width, size.height)) {
    return std::unexpected(std::string("WebP 缩放失败"));
  }
  return encode_lossy(picture);
}

// libwebp decodes the file directly at the thumbnail's size, so a 2K or 4K result never exists
// at full size in memory.
std::expected<DecodedImage, std::string> decode_webp_scaled(std::span<const std::uint8_t> data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    return std::unexpected(std::string("libwebp 版本不匹配"));
  if (const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
      status != VP8_STATUS_OK) {
    return std::unexpected("WebP 文件头无效: " + std::string(describe_webp_status(status)));
  }
  const WebPBitstreamFeatures& features = config.input;
  if (features.has_animation)
    return std::unexpected(std::string("不支持动画 WebP"));
  const ThumbnailSize size = thumbnail_size(features.width, features.height);
  const int channels = features.has_alpha ? 4 : 3;
  DecodedImage image(size.width, size.height, channels);
  if (size.width != features.width || size.height != features.height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = size.width;
    config.options.scaled_height = size.height;
  }
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels().data();
  config.output.u.RGBA.stride = static_cast<int>(image.stride());
  config.output.u.RGBA.size = image.byte_count();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK)
    return std::unexpected("WebP 图像数据无法解码: " + std::string(describe_webp_status(status)));
  return image;
}

// WebP straight at the thumbnail's size; JPEG at the smallest DCT scale not below it. Sets
// `size` to the thumbnail's size, taken from the file's own dimensions.
std::expected<DecodedImage, std::string> decode_thumbnail_source(
    std::span<const std::uint8_t> image_file, ThumbnailSize& size) {
  const ImageFormat format = recognize_image_format(image_file);
  if (format == ImageFormat::webp) {
    auto decoded = decode_webp_scaled(image_file);
    if (decoded)
      size = {decoded->width(), decoded->height()};
    return decoded;
  }
  if (format != ImageFormat::jpeg)
    return decode_image(image_file);  // fails, with the reason
  const auto header = read_jpeg_header(image_file);
  if (!header)
    return std::unexpected(header.error());
  size = thumbnail_size(header->width, header->height);
  return decode_jpeg(image_file,
                     jpeg_scale_for(header->width, header->height, size.width, size.height));
}

}  // namespace

ThumbnailSize thumbnail_size(int width, int height, int max_side) {
  const int longer = std::max(width, height);
  if (longer <= max_side)
    return {width, height};
  const auto scaled = [&](int side) {
    const auto rounded = std::lround(static_cast<double>(side) * max_side / longer);
    return std::max(1, static_cast<int>(rounded));
  };
  return {scaled(width), scaled(height)};
}

std::uint64_t thumbnail_peak_bytes(std::span<const std::uint8_t> image_file) {
  const auto footprint = read_image_footprint(image_file);
  if (!footprint)
    return 0;
  const ThumbnailSize size = thumbnail_size(footprint->width, footprint->height);
  const auto area = [](int width, int height) {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  };
  // The picture to encode, and the lossy encoder's own buffers beside it.
  const std::uint64_t encoded = area(size.width, size.height) * 8;
  if (!footprint->jpeg) {  // decoded at the thumbnail's size
    const std::uint64_t pixels = area(size.width, size.height) * footprint->channels;
    return pixels + std::max(footprint->decoder_bytes, encoded);
  }
  const JpegScale scale =
      jpeg_scale_for(footprint->width, footprint->height, size.width, size.height);
  const std::uint64_t scaled =
      area(scale.scaled(footprint->width), scale.scaled(footprint->height));
  if (!check_pixel_buffer_size(scale.scaled(footprint->width), scale.scaled(footprint->height),
                               footprint->channels)) {
    return 0;
  }
  // The decoded pixels and their ARGB copy to rescale, then the rescaled picture.
  return scaled * footprint->channels + std::max(footprint->decoder_bytes, scaled * 4) + encoded;
}

std::expected<EncodedWebP, std::string> make_thumbnail(std::span<const std::uint8_t> image_file,
                                                       MemoryBudget* budget) {
  MemoryBudget::Reservation reserved;
  if (budget != nullptr)
    reserved = budget->reserve(thumbnail_peak_bytes(image_file));
  Picture picture;
  if (!picture.initialised())
    return std::unexpected(std::string("libwebp 版本不匹配"));
  ThumbnailSize size;
  {  // the decoded pixels are freed once the picture holds its copy
    std::expected<DecodedImage, std::string> decoded = decode_thumbnail_source(image_file, size);
    if (!decoded)
      return std::unexpected(std::move(decoded.error()));
    if (!import_pixels(*picture.get(), *decoded, size))
      return std::unexpected(std::string("WebP 编码失败: 内存不足"));
  }
  return rescale_and_encode(*picture.get(), size);
}

std::expected<EncodedWebP, std::string> thumbnail_of_pixels(const DecodedImage& image) {
  Picture picture;
  if (!picture.initialised())
    return std::unexpected(std::string("libwebp 版本不匹配"));
  const ThumbnailSize size = thumbnail_size(image.width(), image.height());
  if (!import_pixels(*picture.get(), image, size))
    return std::unexpected(std::string("WebP 编码失败: 内存不足"));
  return rescale_and_encode(*picture.get(), size);
}

}  // namespace corvid
