/*
 * Makes JPEG data for tests, decodes JPEG and WebP back to RGB pixels, and wraps base64 image data
 * in a JSON answer. Encoding goes through the TurboJPEG library, except that the oversized grey
 * image is assembled by hand from the header and scan bytes of a small one. JPEG failures throw
 * with the library's message, while data that is not WebP gives an empty image.
 */
#include "support/test_images.hpp"

#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>

namespace corvid::test {

namespace {

// Lets a unique_ptr own the library handle, so it is released on the throwing paths as well.
struct TurboCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboHandle = std::unique_ptr<void, TurboCloser>;

}  // namespace

std::vector<std::uint8_t> make_jpeg(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // The fixed seed gives the same pixels on each call with the same size.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Red runs from 0 at the left edge to 255 at the right: with width 5, x = 2 gives 510 / 4 =
      // 127. The max keeps a width of 1 from dividing by zero.
      pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
      pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1));
      pixel[2] = static_cast<std::uint8_t>(random() & 0xFF);
    }
  }
  TurboHandle handle(tjInitCompress());
  // A null buffer makes the library allocate one, which is copied into the vector and then has to
  // go back through tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90,
                  0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
  }
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

std::vector<std::uint8_t> make_grey_jpeg_bomb(int width, int height, bool truncated) {
  // Mid-grey has every DCT coefficient 0, so with the standard Huffman tables each block is
  // "DC category 0, end of block": 6 bits for luma, 4 for chroma, 32 bits (4 whole bytes, none
  // 0xFF) for a 4:2:0 MCU. The header of a 16×16 grey JPEG, with its frame's size changed, is
  // followed by that MCU once per 16×16 block.
  std::vector<std::uint8_t> grey(16 * 16 * 3, 128);
  TurboHandle handle(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), grey.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) !=
      0) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
  }
  std::vector<std::uint8_t> small(out, out + size);
  tjFree(out);
  // Four luma blocks of 6 bits and two chroma blocks of 4 bits make 32 bits, so an MCU ends on a
  // byte boundary and can be repeated without shifting.
  const std::vector<std::uint8_t> mcu = {0x28, 0xA2, 0x8A, 0x00};
  // The small file is its header, one MCU and the end marker.
  if (small.size() < 6 || !std::equal(mcu.begin(), mcu.end(), small.end() - 6))
    throw std::runtime_error("unexpected scan data in the grey JPEG");
  std::vector<std::uint8_t> bomb(small.begin(), small.end() - 6);
  // Starts behind the two-byte start marker and goes from segment to segment. A segment's length
  // counts its own two bytes but not the marker, so a length of 16 moves `at` by 18. The bound
  // keeps the writes up to at + 8 inside the data.
  for (std::size_t at = 2; at + 9 < bomb.size();) {  // the SOF0 segment: FF C0 len P Y X
    if (bomb[at] == 0xFF && bomb[at + 1] == 0xC0) {
      // Height comes before width, each as 16 bits with the high byte first: 20000 is 0x4E20 and
      // becomes 4E 20. Sizes above 65535 do not fit.
      bomb[at + 5] = static_cast<std::uint8_t>(height >> 8);
      bomb[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
      bomb[at + 7] = static_cast<std::uint8_t>(width >> 8);
      bomb[at + 8] = static_cast<std::uint8_t>(width & 0xFF);
      break;
    }
    at += 2 + ((std::size_t{bomb[at + 2]} << 8) | bomb[at + 3]);
  }
  // Partial blocks at the edges count as whole ones: 100 × 40 needs 7 * 3 = 21 blocks, or 84 bytes
  // of scan data. Truncated, it gets 10 blocks and no end marker.
  std::size_t blocks = static_cast<std::size_t>((width + 15) / 16) * ((height + 15) / 16);
  if (truncated)
    blocks /= 2;
  bomb.reserve(bomb.size() + blocks * mcu.size() + 2);
  for (std::size_t i = 0; i < blocks; ++i)
    bomb.insert(bomb.end(), mcu.begin(), mcu.end());
  if (!truncated) {
    bomb.push_back(0xFF);
    bomb.push_back(0xD9);
  }
  return bomb;
}

RgbImage decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  TurboHandle handle(tjInitDecompress());
  RgbImage image;
  int subsampling = 0;
  int colorspace = 0;
  // The header is read first because the pixel buffer has to be sized before decoding.
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &image.width, &image.height,
                          &subsampling, &colorspace) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
  }
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  // The pitch of 0 means rows without padding, which matches the size of the buffer.
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), image.pixels.data(), image.width, 0,
                    image.height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle.get()));
  }
  return image;
}

RgbImage decode_webp(const std::vector<std::uint8_t>& webp) {
  RgbImage image;
  std::uint8_t* pixels = WebPDecodeRGB(webp.data(), webp.size(), &image.width, &image.height);
  // A fresh image is returned, so the width is 0 whatever the failed call did to the sizes.
  if (pixels == nullptr)
    return {};
  image.pixels.assign(pixels, pixels + static_cast<std::size_t>(image.width) * image.height * 3);
  WebPFree(pixels);
  return image;
}

bool is_lossless_webp(const std::vector<std::uint8_t>& webp) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(webp.data(), webp.size(), &features) != VP8_STATUS_OK)
    return false;
  return features.format == 2;  // lossless
}

std::string image_answer_behaviour(std::string_view base64, std::int64_t delay_ms) {
  std::string behaviour =
      R"({"delay_ms": )" + std::to_string(delay_ms) +
      R"(, "parts": [{"json": {"inlineData": {"mimeType": "image/jpeg", "data": ")";
  // The data goes in without JSON escaping. Base64 needs none, but a quote or a backslash in it
  // would break the text.
  behaviour.append(base64);
  behaviour.append(R"("}}}]})");
  return behaviour;
}

}  // namespace corvid::test
