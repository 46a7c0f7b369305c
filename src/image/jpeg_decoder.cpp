#include "image/jpeg_decoder.hpp"

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace corvid {
namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDeleter>;

std::string last_error(tjhandle handle) {
  return tjGetErrorStr2(handle);
}

// Inverted (Adobe) CMYK to RGB exactly as libjpeg-turbo converts it for its PPM output:
// round(C·K/255) per channel, done in integers. In place: the RGB pixel i is written at 3i, never
// ahead of the CMYK pixel 4i still to be read.
void cmyk_to_rgb_in_place(DecodedImage& image) {
  const auto pixels = image.pixels();
  const std::size_t count = static_cast<std::size_t>(image.width()) * image.height();
  std::uint8_t* out = pixels.data();
  const std::uint8_t* in = pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 4, out += 3) {
    const unsigned k = in[3];
    out[0] = static_cast<std::uint8_t>((2 * in[0] * k + 255) / 510);
    out[1] = static_cast<std::uint8_t>((2 * in[1] * k + 255) / 510);
    out[2] = static_cast<std::uint8_t>((2 * in[2] * k + 255) / 510);
  }
  image.narrow_channels(3);
}

// Whether the frame header (the first SOFn marker) is a progressive one. Markers are walked by
// their lengths; a file whose markers cannot be walked is left to the decoder to refuse.
bool has_progressive_frame(std::span<const std::uint8_t> data) {
  std::size_t at = 2;  // after SOI
  while (at + 4 <= data.size()) {
    if (data[at] != 0xFF)
      return false;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame)
      return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    if (marker == 0xDA || marker == 0xD9)  // scan data or the end before any frame
      return false;
    at += 2 + ((std::size_t{data[at + 2]} << 8) | data[at + 3]);
  }
  return false;
}

std::expected<TurboJpegHandle, std::string> make_decompressor() {
  TurboJpegHandle handle(tjInitDecompress());
  if (!handle) {
    return std::unexpected("JPEG 解码器创建失败: " + std::string(tjGetErrorStr2(nullptr)));
  }
  return handle;
}

std::expected<JpegHeader, std::string> read_header(tjhandle handle,
                                                   std::span<const std::uint8_t> data) {
  JpegHeader header;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, data.data(), data.size(), &header.width, &header.height,
                          &subsampling, &colorspace) != 0) {
    return std::unexpected("JPEG 文件头无效: " + last_error(handle));
  }
  if (header.width <= 0 || header.height <= 0) {
    return std::unexpected(std::string("JPEG 文件头无效: 没有图像尺寸"));
  }
  header.channels = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? 4 : 3;
  header.progressive = has_progressive_frame(data);
  return header;
}

}  // namespace

std::expected<JpegHeader, std::string> read_jpeg_header(std::span<const std::uint8_t> data) {
  auto handle = make_decompressor();
  if (!handle) {
    return std::unexpected(std::move(handle.error()));
  }
  return read_header(handle->get(), data);
}

JpegScale jpeg_scale_for(int width, int height, int min_width, int min_height) {
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  JpegScale best;
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const JpegScale candidate{factors[i].num, factors[i].denom};
    const bool in_range = candidate.num * 8 >= candidate.denom && candidate.num <= candidate.denom;
    const bool smaller = candidate.num * best.denom < best.num * candidate.denom;
    if (in_range && smaller && candidate.scaled(width) >= min_width &&
        candidate.scaled(height) >= min_height) {
      best = candidate;
    }
  }
  return best;
}

std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data,
                                                     JpegScale scale) {
  auto decompressor = make_decompressor();
  if (!decompressor) {
    return std::unexpected(std::move(decompressor.error()));
  }
  const TurboJpegHandle handle = std::move(*decompressor);
  auto header = read_header(handle.get(), data);
  if (!header) {
    return std::unexpected(std::move(header.error()));
  }
  const bool cmyk = header->channels == 4;
  const int width = scale.scaled(header->width);
  const int height = scale.scaled(header->height);
  if (auto fits = check_pixel_buffer_size(width, height, header->channels); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  DecodedImage image(width, height, header->channels);
  // Stop at the first warning (truncated or corrupt data) instead of decoding the rest into a
  // gray image, and refuse progressive files with absurd scan counts, which would take minutes.
  // Asked for the scaled size, libjpeg-turbo decodes at that factor.
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle.get(), data.data(), data.size(), image.pixels().data(), width,
                    static_cast<int>(image.stride()), height, cmyk ? TJPF_CMYK : TJPF_RGB,
                    flags) != 0) {
    return std::unexpected("JPEG 数据损坏: " + last_error(handle.get()));
  }
  if (cmyk) {
    cmyk_to_rgb_in_place(image);
  }
  return image;
}

}  // namespace corvid
