// Arbitrary bytes as a returned image: malformed, truncated and oversized JPEG, WebP and
// other formats must fail cleanly, within the pixel limit, without hanging. What converts
// must be lossless: the WebP decodes to the same size and the same pixels as the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "image/image_decoder.hpp"

namespace {

// Above this the comparison's second decode would only add time and memory to inputs that
// legally claim large sizes; smaller images are compared pixel by pixel.
constexpr std::size_t kComparedPixelLimit = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "image_conversion fuzz: %s\n", why);
  std::abort();
}

// `original` as RGB or RGBA and `converted` as decoded from the WebP: the encoder may leave out
// an alpha channel that is opaque everywhere, nothing else may differ.
void expect_same_pixels(const corvid::DecodedImage& original,
                        const corvid::DecodedImage& converted) {
  if (original.width() != converted.width() || original.height() != converted.height())
    fail("the WebP has another size than the input");
  const auto a = original.pixels();
  const auto b = converted.pixels();
  const int ca = original.channels();
  const int cb = converted.channels();
  if (ca == cb) {
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end()))
      fail("the WebP's pixels differ from the input's");
    return;
  }
  if (ca != 4 || cb != 3)
    fail("the WebP gained an alpha channel");
  const std::size_t count = static_cast<std::size_t>(original.width()) * original.height();
  for (std::size_t i = 0; i < count; ++i) {
    if (a[4 * i + 3] != 255 || a[4 * i] != b[3 * i] || a[4 * i + 1] != b[3 * i + 1] ||
        a[4 * i + 2] != b[3 * i + 2]) {
      fail("the WebP dropped a non-opaque alpha channel or changed a pixel");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string encoded = corvid::base64_encode({data, size});
  const auto converted = corvid::convert_to_webp(encoded);
  if (!converted)
    return 0;
  const auto original = corvid::decode_image({data, size});
  if (!original)
    fail("the conversion succeeded on data that does not decode");
  if (static_cast<std::size_t>(original->width()) * original->height() > kComparedPixelLimit)
    return 0;
  const auto webp = corvid::base64_decode(*converted);
  if (!webp)
    fail("the conversion returned invalid Base64");
  const auto decoded = corvid::decode_image(*webp);
  if (!decoded)
    fail("the converted WebP does not decode");
  expect_same_pixels(*original, *decoded);
  return 0;
}
