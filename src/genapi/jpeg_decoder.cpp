#include "genapi/jpeg_decoder.hpp"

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

}  // namespace

std::expected<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> data) {
  TurboJpegHandle handle(tjInitDecompress());
  if (!handle) {
    return std::unexpected("JPEG 解码器创建失败: " + std::string(tjGetErrorStr2(nullptr)));
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return std::unexpected("JPEG 文件头无效: " + last_error(handle.get()));
  }
  if (width <= 0 || height <= 0) {
    return std::unexpected(std::string("JPEG 文件头无效: 没有图像尺寸"));
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int channels = cmyk ? 4 : 3;
  if (auto fits = check_pixel_buffer_size(width, height, channels); !fits) {
    return std::unexpected(std::move(fits.error()));
  }

  DecodedImage image(width, height, channels);
  // Stop at the first warning (truncated or corrupt data) instead of decoding the rest into a
  // gray image, and refuse progressive files with absurd scan counts, which would take minutes.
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
